// Listing, editing and removing single chunks under the database lock.
#include "knowledge/chunk_commands.h"

#include <array>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/chunk_record.h"
#include "platform/clock.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace knowledge {

namespace {

constexpr std::array<std::string_view, 3> kChunkInputFields{"title", "content", "enabled"};

}  // namespace

Result<ChunkInput> read_chunk_input(const json& value) {
  auto record = TRY(jsonx::Record::open(value, "KnowledgeChunkInput", kChunkInputFields));
  ChunkInput input;
  input.title = TRY(record.string("title"));
  input.content = TRY(record.string("content"));
  input.enabled = TRY(record.boolean("enabled"));
  return input;
}

Result<json> list_knowledge_chunks(AppState& state, std::string_view document_id) {
  auto db = TRY(state.db.lock());
  auto statement = TRY(db->prepare(std::string("SELECT ") + kChunkColumns +
                                   " FROM knowledge_chunks WHERE document_id = ?1 ORDER BY chunk_index ASC"));
  TRY(statement.bind(1, document_id));
  auto chunks = TRY(read_chunks(statement));
  json out = json::array();
  for (const auto& chunk : chunks) out.push_back(chunk_to_json(chunk));
  return out;
}

Result<KnowledgeChunk> update_chunk(AppState& state, std::string_view id, std::string_view title,
                                    std::string_view content, bool enabled) {
  std::string trimmed_title = text::trim(title);
  std::string trimmed_content = text::trim(content);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  if (trimmed_title.empty() || trimmed_content.empty()) {
    return fail(std::string(i18n::lookup(is_zh, "knowledge.chunkRequired")));
  }
  int64_t changed = TRY(db->execute(
      "UPDATE knowledge_chunks SET title = ?2, content = ?3, enabled = ?4, updated_at = ?5 WHERE id = ?1", id,
      trimmed_title, trimmed_content, enabled, util::now_ms()));
  if (changed == 0) return fail(std::string(i18n::lookup(is_zh, "knowledge.chunkUpdateMissing")));
  auto statement = TRY(db->prepare(std::string("SELECT ") + kChunkColumns + " FROM knowledge_chunks WHERE id = ?1"));
  TRY(statement.bind(1, id));
  if (!TRY(statement.step())) return fail(sqlite::kNoRows);
  return map_chunk_row(statement);
}

Status delete_chunk(AppState& state, std::string_view id) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  int64_t deleted = TRY(db->execute("DELETE FROM knowledge_chunks WHERE id = ?1", id));
  if (deleted == 0) return fail(std::string(i18n::lookup(is_zh, "knowledge.chunkDeleteMissing")));
  return {};
}

}  // namespace knowledge
