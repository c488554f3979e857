// Parsing and recognising tool-call mark-up in reply text.
#include "chat/dsml.h"

#include <array>

#include "platform/ids.h"
#include "platform/json.h"
#include "platform/text.h"

namespace chat::dsml {

namespace {

constexpr std::string_view kInvokeOpen = "<｜｜DSML｜｜invoke";
constexpr std::string_view kInvokeClose = "</｜｜DSML｜｜invoke>";
constexpr std::string_view kParameterOpen = "<｜｜DSML｜｜parameter";
constexpr std::string_view kParameterClose = "</｜｜DSML｜｜parameter>";

/// A tag found at `open`: its name (if any) and where its body starts.
struct Tag {
  std::optional<std::string> name;
  size_t body = 0;
};

/// The opening tag that starts at `open` and ends at the next ">"; none
/// when there is no ">".
std::optional<Tag> read_tag(std::string_view text, size_t open) {
  size_t end = text.find('>', open);
  if (end == std::string_view::npos) return std::nullopt;
  return Tag{extract_name_attribute(text.substr(open, end - open + 1)), end + 1};
}

sorted_json parameter_value(std::string_view raw) {
  const std::string trimmed = text::trim(raw);
  auto parsed = jsonx::parse(trimmed);
  if (parsed.ok()) return jsonx::sorted(parsed.value());
  return sorted_json(trimmed);
}

sorted_json read_parameters(std::string_view body) {
  sorted_json parameters = sorted_json::object();
  size_t pos = 0;
  while (true) {
    size_t open = body.find(kParameterOpen, pos);
    if (open == std::string_view::npos) break;
    auto tag = read_tag(body, open);
    if (!tag) break;
    if (!tag->name) {
      pos = tag->body;
      continue;
    }
    size_t close = body.find(kParameterClose, tag->body);
    if (close == std::string_view::npos) break;
    parameters[*tag->name] = parameter_value(body.substr(tag->body, close - tag->body));
    pos = close + kParameterClose.size();
  }
  return parameters;
}

}  // namespace

std::vector<tools::call::ToolCall> parse_invokes(std::string_view content) {
  std::vector<tools::call::ToolCall> calls;
  size_t pos = 0;
  while (true) {
    size_t open = content.find(kInvokeOpen, pos);
    if (open == std::string_view::npos) break;
    auto tag = read_tag(content, open);
    if (!tag) break;
    if (!tag->name) {
      pos = tag->body;
      continue;
    }
    size_t close = content.find(kInvokeClose, tag->body);
    if (close == std::string_view::npos) break;
    sorted_json parameters = read_parameters(content.substr(tag->body, close - tag->body));
    calls.push_back({"tool_" + ids::new_uuid(), *tag->name, jsonx::dump(parameters)});
    pos = close + kInvokeClose.size();
  }
  return calls;
}

std::optional<std::string> extract_name_attribute(std::string_view tag) {
  constexpr std::string_view kAttribute = "name=\"";
  size_t start = tag.find(kAttribute);
  if (start == std::string_view::npos) return std::nullopt;
  start += kAttribute.size();
  size_t end = tag.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(start, end - start));
}

bool contains_tool_markup(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kInLower = {
      "tool_calls", "<tool_call", "<function", "invoke name=", "parameter name=", "<｜｜dsml｜｜", "</｜｜dsml｜｜"};
  static constexpr std::array<std::string_view, 4> kInCompact = {"<||dsml||", "</||dsml||", "||dsml||invoke",
                                                                 "||dsml||parameter"};
  const std::string lower = text::lower(text);
  for (auto marker : kInLower) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  const std::string compact = text::lower(text::remove_whitespace(text));
  for (auto marker : kInCompact) {
    if (compact.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace chat::dsml
