// Unique Markdown names within each folder of an export.
#include "knowledge/export/markdown_layout.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "knowledge/export/export_files.h"

namespace knowledge::exports {

namespace {

constexpr size_t kShortIdChars = 8;

struct Named {
  std::string name;
  int64_t created_at = 0;
  std::string id;
};

std::string fold(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool older(const Named& a, const Named& b) { return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id); }

/// The id without its "<prefix>_" head, cut to a few characters: enough to
/// tell two titles apart, short enough to read.
std::string short_id(const std::string& id) {
  size_t underscore = id.find('_');
  std::string tail = underscore == std::string::npos ? id : id.substr(underscore + 1);
  return export_name(tail.substr(0, kShortIdChars), "item");
}

/// The names of `items` made unique within one folder (see markdown_layout).
std::vector<std::string> unique_names(const std::vector<Named>& items) {
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < items.size(); ++i) groups[fold(items[i].name)].push_back(i);

  std::vector<std::string> out(items.size());
  std::set<std::string> taken;
  std::vector<size_t> renamed;
  for (const auto& [key, members] : groups) {
    size_t keeper = *std::min_element(members.begin(), members.end(),
                                      [&](size_t a, size_t b) { return older(items[a], items[b]); });
    out[keeper] = items[keeper].name;
    taken.insert(key);
    for (size_t i : members) {
      if (i != keeper) renamed.push_back(i);
    }
  }
  std::sort(renamed.begin(), renamed.end(), [&](size_t a, size_t b) { return older(items[a], items[b]); });
  for (size_t i : renamed) {
    const Named& item = items[i];
    const std::string whole = export_name(item.id, "item");
    std::vector<std::string> candidates = {item.name + " (" + short_id(item.id) + ")", item.name + " (" + whole + ")"};
    std::string chosen;
    for (const auto& candidate : candidates) {
      if (taken.count(fold(candidate)) == 0) {
        chosen = candidate;
        break;
      }
    }
    // Only a title made to look like another's suffixed name gets this far.
    for (int n = 2; chosen.empty(); ++n) {
      std::string candidate = item.name + " (" + whole + " " + std::to_string(n) + ")";
      if (taken.count(fold(candidate)) == 0) chosen = candidate;
    }
    taken.insert(fold(chosen));
    out[i] = std::move(chosen);
  }
  return out;
}

}  // namespace

std::vector<MarkdownBasePlace> markdown_layout(const std::vector<ExportBase>& bases) {
  std::vector<Named> base_names;
  for (const auto& base : bases) base_names.push_back({export_name(base.name, base.id), base.createdAt, base.id});
  std::vector<std::string> folders = unique_names(base_names);

  std::vector<MarkdownBasePlace> layout;
  for (size_t b = 0; b < bases.size(); ++b) {
    MarkdownBasePlace place{bases[b].id, folders[b], {}};
    std::vector<Named> document_names;
    for (const auto& document : bases[b].documents) {
      document_names.push_back({export_name(document.title, document.id), document.createdAt, document.id});
    }
    std::vector<std::string> files = unique_names(document_names);
    for (size_t d = 0; d < files.size(); ++d) {
      place.documents.push_back({bases[b].documents[d].id, files[d] + ".md"});
    }
    layout.push_back(std::move(place));
  }
  return layout;
}

}  // namespace knowledge::exports
