// Local retrieval, source keys and the merge of knowledge references.
#include "workflow/knowledge_refs.h"

#include <algorithm>
#include <set>

#include "knowledge/item_record.h"
#include "knowledge/source_secret.h"
#include "platform/text.h"

namespace workflow::context {

namespace {

std::string dedup_key(const knowledge::KnowledgeItem& item) {
  if (!text::is_blank(item.id)) return "id:" + item.provider + ":" + item.id;
  return "content:" + item.source + ":" + text::take_chars(item.content, kDedupContentChars);
}

/// Scored before unscored, higher score first; equal ones put local first.
bool ranks_before(const knowledge::KnowledgeItem& a, const knowledge::KnowledgeItem& b) {
  if (a.score.has_value() != b.score.has_value()) return a.score.has_value();
  if (a.score && b.score && *a.score != *b.score) return *a.score > *b.score;
  return a.provider == "local" && b.provider != "local";
}

std::vector<knowledge::KnowledgeItem> items_from(const std::vector<knowledge::KnowledgeChunk>& chunks) {
  std::vector<knowledge::KnowledgeItem> items;
  for (const auto& chunk : chunks) items.push_back(knowledge::item_from_chunk(chunk));
  return items;
}

}  // namespace

Result<std::vector<knowledge::KnowledgeItem>> search_local_knowledge(const sqlite::Connection& connection,
                                                                     const std::vector<std::string>& knowledge_base_ids,
                                                                     std::string_view query) {
  const std::string trimmed = text::trim(query);
  if (!trimmed.empty()) {
    auto hits = TRY(knowledge::search_local_chunks(connection, trimmed, kLocalResults, knowledge_base_ids));
    if (!hits.empty()) return items_from(hits);
  }
  return items_from(TRY(knowledge::search_local_chunks(connection, "", kLocalFallbackResults, knowledge_base_ids)));
}

bool is_queried_automatically(const knowledge::KnowledgeSource& source) {
  return source.enabled && source.retrieval_mode == "auto";
}

std::vector<QueriedSource> attach_queried_source_keys(const sqlite::Connection& connection,
                                                      const std::filesystem::path& data_dir,
                                                      const std::vector<knowledge::KnowledgeSource>& sources) {
  std::vector<QueriedSource> queried;
  for (const auto& source : sources) {
    if (!is_queried_automatically(source)) continue;
    auto attached = knowledge::attach_source_api_key(connection, data_dir, source);
    if (attached.ok()) {
      queried.push_back({attached.take_value(), std::nullopt});
    } else {
      queried.push_back({source, attached.error()});
    }
  }
  return queried;
}

std::vector<knowledge::KnowledgeItem> merge_knowledge_references(std::vector<knowledge::KnowledgeItem> items) {
  std::set<std::string> seen;
  std::vector<knowledge::KnowledgeItem> unique;
  for (auto& item : items) {
    if (seen.insert(dedup_key(item)).second) unique.push_back(std::move(item));
  }
  std::stable_sort(unique.begin(), unique.end(), ranks_before);

  std::vector<knowledge::KnowledgeItem> kept;
  size_t total = 0;
  for (auto& item : unique) {
    if (kept.size() == kMaxReferences) break;
    size_t length = text::char_count(item.content);
    total = length > SIZE_MAX - total ? SIZE_MAX : total + length;
    if (!kept.empty() && total > kMaxReferenceChars) break;
    kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace workflow::context
