// The composer's unsent texts in the settings table.
#include "sessions/composer_drafts.h"

#include "app/app_state.h"
#include "db/settings_store.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace sessions {

namespace {

constexpr std::string_view kKeyPrefix = "composer_draft.";

// The prefix is matched with substr rather than LIKE or GLOB: a session id
// may hold "_" or "*", which those read as wildcards.
constexpr const char* kListDrafts =
    "SELECT sessions.id, app_settings.value FROM app_settings "
    "JOIN sessions ON app_settings.key = 'composer_draft.' || sessions.id "
    "WHERE substr(app_settings.key, 1, 15) = 'composer_draft.' ORDER BY sessions.id";

constexpr const char* kRemoveOrphans =
    "DELETE FROM app_settings WHERE substr(key, 1, 15) = 'composer_draft.' "
    "AND substr(key, 16) NOT IN (SELECT id FROM sessions)";

}  // namespace

std::string composer_draft_key(std::string_view session_id) { return std::string(kKeyPrefix) + std::string(session_id); }

Result<json> list_composer_drafts(const sqlite::Connection& connection) {
  auto rows = TRY(connection.query_all(kListDrafts, [](const sqlite::Statement& row) {
    return std::pair<std::string, std::string>(row.column_text(0), row.column_text(1));
  }));
  json drafts = json::object();
  for (auto& [id, content] : rows) drafts[id] = std::move(content);
  return drafts;
}

Status save_composer_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view content,
                           bool is_zh) {
  auto found = TRY(connection.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                             [](const sqlite::Statement&) { return true; }, std::string(session_id)));
  if (!found) return fail(std::string(i18n::lookup(is_zh, "sessions.notFound")));
  TRY(connection.execute(kRemoveOrphans));
  const std::string key = composer_draft_key(session_id);
  if (text::is_blank(content)) {
    TRY(connection.execute("DELETE FROM app_settings WHERE key = ?1", key));
    return {};
  }
  return settings::upsert_app_setting(connection, key, content);
}

Result<json> save_composer_draft_command(AppState& state, const std::string& session_id, const std::string& content) {
  auto db = TRY(state.db.lock());
  TRY(save_composer_draft(*db, session_id, content, i18n::ui_language_is_zh(*db)));
  return json(nullptr);
}

}  // namespace sessions
