// Reading a stored chunk from a result row and writing it for the page.
#pragma once

#include <vector>

#include "knowledge/chunk_search.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Statement;
}

namespace knowledge {

/// The twelve columns every chunk query selects, in record order.
inline constexpr const char* kChunkColumns =
    "id, document_id, knowledge_base_id, title, content, original_content, source, page_number, chunk_index, "
    "enabled, created_at, updated_at";

/// Reads the twelve columns by position: 0 to 6 as texts, 7 as an optional
/// integer, 8, 10 and 11 as integers, 9 as a flag (not 0). A value of another
/// storage class (NULL in a text column, say) fails with the database text.
Result<KnowledgeChunk> map_chunk_row(const sqlite::Statement& row);

/// Steps a bound chunk statement to the end and maps every row; the first
/// failing step or row ends it with that failure's text.
Result<std::vector<KnowledgeChunk>> read_chunks(sqlite::Statement& statement);

/// The chunk as the page receives it: camelCase keys in field order,
/// `pageNumber` null when absent.
json chunk_to_json(const KnowledgeChunk& chunk);

}  // namespace knowledge
