// Document folder opening and the retrieval switch.
#include "knowledge/document_commands.h"

#include <filesystem>
#include <system_error>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/document_record.h"
#include "opener/opener.h"
#include "platform/clock.h"
#include "platform/sqlite.h"

namespace knowledge {

namespace {

/// The folder holding `path`. Made absolute first, so a bare stored name
/// means the current folder and nothing handed on can read as an option.
std::filesystem::path containing_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  if (!absolute.has_filename()) absolute = absolute.parent_path();  // "/data/k/" names the folder k
  return absolute.parent_path();
}

}  // namespace

Result<json> open_knowledge_document_source(AppState& state, const std::string& id) {
  auto db = TRY(state.db.lock());
  std::filesystem::path path = TRY(document_file_path(*db, id));
  std::error_code error;
  auto found = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(found)) return fail("The stored document file no longer exists.");
  TRY(opener::reveal_folder(containing_folder(path)));
  db.release();
  return json(nullptr);
}

Result<json> set_knowledge_document_retrieval_enabled(AppState& state, const std::string& id, bool enabled) {
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  const int64_t now = util::now_ms();
  int64_t changed = TRY(db->execute("UPDATE knowledge_documents SET updated_at = ?2 WHERE id = ?1", id, now));
  if (changed == 0) return fail(std::string(i18n::lookup(is_zh, "knowledge.documentDeleteMissing")));
  TRY(db->execute("UPDATE knowledge_chunks SET enabled = ?2, updated_at = ?3 WHERE document_id = ?1", id, enabled,
                  now));
  KnowledgeDocument document = TRY(load_document(*db, id));
  db.release();
  return serialize_document(document);
}

}  // namespace knowledge
