// Chunk rows and their JSON form.
#include "knowledge/chunk_record.h"

#include "platform/sqlite.h"

namespace knowledge {

Result<KnowledgeChunk> map_chunk_row(const sqlite::Statement& row) {
  KnowledgeChunk chunk;
  chunk.id = TRY(row.checked_text(0));
  chunk.documentId = TRY(row.checked_text(1));
  chunk.knowledgeBaseId = TRY(row.checked_text(2));
  chunk.title = TRY(row.checked_text(3));
  chunk.content = TRY(row.checked_text(4));
  chunk.originalContent = TRY(row.checked_text(5));
  chunk.source = TRY(row.checked_text(6));
  chunk.pageNumber = TRY(row.checked_optional_int(7));
  chunk.chunkIndex = TRY(row.checked_int(8));
  chunk.enabled = TRY(row.checked_int(9)) != 0;
  chunk.createdAt = TRY(row.checked_int(10));
  chunk.updatedAt = TRY(row.checked_int(11));
  return chunk;
}

Result<std::vector<KnowledgeChunk>> read_chunks(sqlite::Statement& statement) {
  std::vector<KnowledgeChunk> chunks;
  while (TRY(statement.step())) chunks.push_back(TRY(map_chunk_row(statement)));
  return chunks;
}

json chunk_to_json(const KnowledgeChunk& chunk) {
  json out = json::object();
  out["id"] = chunk.id;
  out["documentId"] = chunk.documentId;
  out["knowledgeBaseId"] = chunk.knowledgeBaseId;
  out["title"] = chunk.title;
  out["content"] = chunk.content;
  out["originalContent"] = chunk.originalContent;
  out["source"] = chunk.source;
  out["pageNumber"] = chunk.pageNumber ? json(*chunk.pageNumber) : json(nullptr);
  out["chunkIndex"] = chunk.chunkIndex;
  out["enabled"] = chunk.enabled;
  out["createdAt"] = chunk.createdAt;
  out["updatedAt"] = chunk.updatedAt;
  return out;
}

}  // namespace knowledge
