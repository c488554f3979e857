// Local retrieval over stored knowledge chunks, and the retrieval-hit record
// shared with external sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

struct KnowledgeChunk {
  std::string id;
  std::string documentId;
  std::string knowledgeBaseId;
  std::string title;
  std::string content;
  std::string source;
  std::optional<int64_t> pageNumber;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

/// A retrieval hit, local or from an external source.
struct KnowledgeItem {
  std::string id;
  std::string title;
  std::string content;
  std::string source;
  std::string provider;  // "local" for the chunk store, else the source's provider text
  std::optional<double> score;
  std::optional<std::string> sourceUrl;
  std::string metadataJson;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

/// At most `limit` enabled chunks of the given bases, best first (full-text
/// rank, then a substring fallback, newest first; an empty query gives the
/// newest chunks). Blank ids are dropped; no id at all gives an empty list
/// without touching the database. Failure: the database error's text.
Result<std::vector<KnowledgeChunk>> search_local_chunks(const sqlite::Connection& connection, std::string_view query,
                                                        int64_t limit,
                                                        const std::vector<std::string>& knowledge_base_ids);

}  // namespace knowledge
