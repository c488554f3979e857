// The knowledge references of a request: hits from the agent's local
// knowledge bases, the agent's external sources with their keys attached,
// and the merge that de-duplicates, orders and bounds the combined list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/chunk_search.h"
#include "knowledge/source_record.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace workflow::context {

/// Local hits asked for a query; the fallback of newest chunks when the
/// query is blank or finds nothing.
inline constexpr int64_t kLocalResults = 6;
inline constexpr int64_t kLocalFallbackResults = 3;
/// Items asked of each external source.
inline constexpr uint64_t kExternalResults = 6;
/// Bounds of the merged references: count, and total content characters
/// (the first reference is kept whatever its length).
inline constexpr size_t kMaxReferences = 12;
inline constexpr size_t kMaxReferenceChars = 18000;
/// Characters of content that identify a reference without an id.
inline constexpr size_t kDedupContentChars = 180;

/// Up to kLocalResults hits for the trimmed query in the given bases, or, for
/// a blank query or no hit, the kLocalFallbackResults newest chunks. Fails
/// with the database's text.
Result<std::vector<knowledge::KnowledgeItem>> search_local_knowledge(const sqlite::Connection& connection,
                                                                     const std::vector<std::string>& knowledge_base_ids,
                                                                     std::string_view query);

/// A source a request will query, with its stored key put into its
/// configuration, or the reason the key could not be opened.
struct QueriedSource {
  knowledge::KnowledgeSource source;
  std::optional<std::string> key_error;
};

/// Whether a request asks the source by itself (enabled, retrieval "auto").
bool is_queried_automatically(const knowledge::KnowledgeSource& source);

/// The sources a request queries, in order, each with its key attached. Keys
/// are opened only for these: a key that does not open (a database copied
/// without its key file, a damaged row) fails that source alone, never the
/// request, and a disabled or tool-only source is never decrypted.
std::vector<QueriedSource> attach_queried_source_keys(const sqlite::Connection& connection,
                                                      const std::filesystem::path& data_dir,
                                                      const std::vector<knowledge::KnowledgeSource>& sources);

/// De-duplicated (first occurrence wins; key: provider and id, else source
/// and the first kDedupContentChars characters), scored items first by
/// score, local before external on ties, then cut to kMaxReferences items
/// and kMaxReferenceChars characters.
std::vector<knowledge::KnowledgeItem> merge_knowledge_references(std::vector<knowledge::KnowledgeItem> items);

}  // namespace workflow::context
