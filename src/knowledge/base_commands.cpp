// Knowledge-base listing, creation and deletion on the shared connection.
#include "knowledge/base_commands.h"

#include "app/app_state.h"
#include "db/wal_trim.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/archive.h"
#include "knowledge/base_record.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

/// Counted per base by subqueries that read only the base indexes of
/// documents and chunks. Joining both tables to the base would pair every
/// document of a base with every chunk of it before counting, which grows
/// with their product (seconds at a few thousand chunks); counting ids
/// instead of rows would visit every chunk's row. Every writer gives a row
/// its id, so the rows are the ids.
constexpr const char* kBaseColumns =
    "SELECT kb.id, kb.name, kb.description, "
    "(SELECT COUNT(*) FROM knowledge_documents d WHERE d.knowledge_base_id = kb.id) AS document_count, "
    "(SELECT COUNT(*) FROM knowledge_chunks c WHERE c.knowledge_base_id = kb.id) AS chunk_count, "
    "kb.created_at, kb.updated_at "
    "FROM knowledge_bases kb ";

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

Result<std::vector<KnowledgeBase>> query_bases(const sqlite::Connection& db) {
  auto stmt = TRY(db.prepare(std::string(kBaseColumns) +
                             "ORDER BY CASE WHEN kb.id = 'kb_default' THEN 0 ELSE 1 END, kb.updated_at DESC"));
  std::vector<KnowledgeBase> bases;
  while (TRY(stmt.step())) bases.push_back(TRY(map_base_row(stmt)));
  return bases;
}

Result<KnowledgeBase> query_base(const sqlite::Connection& db, const std::string& id) {
  auto stmt = TRY(db.prepare(std::string(kBaseColumns) + "WHERE kb.id = ?1"));
  TRY(stmt.bind(1, id));
  if (!TRY(stmt.step())) return fail(sqlite::kNoRows);
  return map_base_row(stmt);
}

}  // namespace

Result<KnowledgeBaseInput> read_base_input(const json& value) {
  TRY(jsonx::require_object(value, "KnowledgeBaseInput"));
  KnowledgeBaseInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.description = TRY(jsonx::require_string(value, "description"));
  return input;
}

Result<json> list_knowledge_bases(AppState& state) {
  auto db = TRY(state.db.lock());
  std::vector<KnowledgeBase> bases = TRY(query_bases(*db));
  const bool is_zh = i18n::ui_language_is_zh(*db);
  db.release();
  json out = json::array();
  for (auto& base : bases) out.push_back(serialize_base(localize_default_base(std::move(base), is_zh)));
  return out;
}

Result<json> create_knowledge_base(AppState& state, const KnowledgeBaseInput& input) {
  std::string name = text::trim(input.name);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  if (name.empty()) return catalogue_error(is_zh, "knowledge.baseNameRequired");
  std::string id = ids::new_prefixed_id("kb");
  const int64_t now = util::now_ms();
  TRY(db->execute("INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                  id, name, text::trim(input.description), now, now));
  KnowledgeBase base = TRY(query_base(*db, id));
  db.release();
  return serialize_base(base);
}

Result<json> delete_knowledge_base(AppState& state, const std::string& id) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  if (id == kDefaultBaseId) return catalogue_error(is_zh, "knowledge.defaultDeleteDenied");
  // Collected first: the cascade takes the rows that hold the paths.
  auto paths = TRY(db->query_all("SELECT file_path FROM knowledge_documents WHERE knowledge_base_id = ?1",
                                 [](const sqlite::Statement& row) { return row.column_text(0); }, id));
  int64_t deleted = TRY(db->execute("DELETE FROM knowledge_bases WHERE id = ?1", id));
  if (deleted == 0) return catalogue_error(is_zh, "knowledge.baseDeleteMissing");
  remove_archived_sources(state.data_dir_path, paths);
  db.release();
  // A large base leaves a log as large as its chunks.
  db::checkpoint_and_truncate_later(state.db_file);
  return json(nullptr);
}

}  // namespace knowledge
