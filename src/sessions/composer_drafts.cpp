// The composer's unsent texts in the settings table.
#include "sessions/composer_drafts.h"

#include <algorithm>

#include "app/app_state.h"
#include "db/read_connections.h"
#include "db/settings_store.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace sessions {

namespace {

constexpr std::string_view kKeyPrefix = "composer_draft.";

// SQLite counts a text's characters as code points, as the bound does, and
// substr() stops reading at the bound.
constexpr const char* kReadDraft =
    "SELECT substr(app_settings.value, 1, ?2), length(app_settings.value) FROM app_settings "
    "JOIN sessions ON sessions.id = ?3 WHERE app_settings.key = ?1";

// The prefix is matched with substr rather than LIKE or GLOB: a session id
// may hold "_" or "*", which those read as wildcards.
constexpr const char* kRemoveOrphans =
    "DELETE FROM app_settings WHERE substr(key, 1, 15) = 'composer_draft.' "
    "AND substr(key, 16) NOT IN (SELECT id FROM sessions)";

}  // namespace

std::string composer_draft_key(std::string_view session_id) { return std::string(kKeyPrefix) + std::string(session_id); }

Result<StoredDraft> read_composer_draft(const sqlite::Connection& connection, std::string_view session_id) {
  auto found = TRY(connection.query_optional(
      kReadDraft,
      [](const sqlite::Statement& row) {
        StoredDraft draft;
        draft.content = row.column_text(0);
        draft.cut_chars = std::max<int64_t>(0, row.column_int(1) - static_cast<int64_t>(kMaxDraftChars));
        return draft;
      },
      composer_draft_key(session_id), static_cast<int64_t>(kMaxDraftChars), std::string(session_id)));
  return found.value_or(StoredDraft{});
}

Status save_composer_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view content,
                           bool is_zh) {
  auto found = TRY(connection.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                             [](const sqlite::Statement&) { return true; }, std::string(session_id)));
  if (!found) return fail(std::string(i18n::lookup(is_zh, "sessions.notFound")));
  if (text::char_count(content) > kMaxDraftChars) {
    return fail(i18n::format_with_int(is_zh, "sessions.draftTooLong", "limit", static_cast<int64_t>(kMaxDraftChars)));
  }
  TRY(connection.execute(kRemoveOrphans));
  const std::string key = composer_draft_key(session_id);
  if (text::is_blank(content)) {
    TRY(connection.execute("DELETE FROM app_settings WHERE key = ?1", key));
    return {};
  }
  return settings::upsert_app_setting(connection, key, content);
}

Status clear_sent_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view sent) {
  // substr and length count characters on both sides, as the page cuts.
  TRY(connection.execute("DELETE FROM app_settings WHERE key = ?1 AND substr(?2, 1, length(value)) = value",
                         composer_draft_key(session_id), std::string(sent)));
  return {};
}

Result<json> save_composer_draft_command(AppState& state, const std::string& session_id, const std::string& content) {
  auto db = TRY(state.db.lock());
  TRY(save_composer_draft(*db, session_id, content, i18n::ui_language_is_zh(*db)));
  return json(nullptr);
}

Result<json> get_composer_draft_command(AppState& state, const std::string& session_id) {
  StoredDraft draft = TRY(db::read_beside(state.db_file, state.db, [&](const sqlite::Connection& connection) {
    return read_composer_draft(connection, session_id);
  }));
  return json{{"content", std::move(draft.content)}, {"cutChars", draft.cut_chars}};
}

}  // namespace sessions
