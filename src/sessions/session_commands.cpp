// The session commands.
#include "sessions/session_commands.h"

#include <sqlite3.h>

#include "app/agent_capabilities.h"
#include "app/app_state.h"
#include "db/wal_trim.h"
#include "platform/paths.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "models/agent_record.h"
#include "platform/clock.h"
#include "platform/disk_reserve.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/attachments.h"
#include "sessions/composer_drafts.h"
#include "sessions/session_record.h"
#include "sessions/workspace.h"

namespace sessions {

namespace {

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

bool allows_file_work(std::string_view capabilities_json) {
  auto flags = models::agent::parse_capabilities(capabilities_json);
  return flags.workspaceWrite || flags.dangerousSkills;
}

/// The folder to store: none for an absent or blank value, else the checked path.
Result<std::optional<std::string>> requested_folder(const AppState& state,
                                                    const std::optional<std::string>& workspace_dir, bool is_zh) {
  if (!workspace_dir || text::is_blank(*workspace_dir)) return std::optional<std::string>{};
  return std::optional<std::string>(
      TRY(check_workspace_dir(text::trim(*workspace_dir), state.data_dir_path, is_zh)));
}

/// The session row and, through the schema's cascades, its dependent rows,
/// in one transaction. Answers the number of sessions deleted (0 or 1).
Result<int64_t> delete_session_rows(const sqlite::Connection& db, const std::string& session_id) {
  auto transaction = TRY(sqlite::Transaction::begin(db));
  int64_t changed = TRY(db.execute("DELETE FROM sessions WHERE id = ?1", session_id));
  if (changed == 0) return changed;
  TRY(db.execute("DELETE FROM app_settings WHERE key = ?1", composer_draft_key(session_id)));
  TRY(transaction.commit());
  return changed;
}

bool is_disk_full(const std::string& error) { return error == sqlite3_errstr(SQLITE_FULL); }

}  // namespace

Result<json> list_sessions(AppState& state) {
  auto db = TRY(state.db.lock());
  auto records = TRY(query_sessions(*db, false));
  db.release();
  return serialize_sessions(records);
}

Result<json> create_session(AppState& state, const std::string& agent_id, const std::optional<std::string>& title,
                            const std::optional<std::string>& workspace_dir) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  std::string agent = text::trim(agent_id);
  if (agent.empty()) return catalogue_error(is_zh, "sessions.chooseAgent");
  auto capabilities = db->query_row(
      "SELECT capabilities_json FROM agents WHERE id = ?1",
      [](const sqlite::Statement& row) { return row.column_text(0); }, agent);
  if (!capabilities.ok()) return catalogue_error(is_zh, "sessions.invalidAgent");

  int64_t now = util::now_ms();
  std::string id = ids::new_prefixed_id("session");
  std::string chosen_title = title ? text::trim(*title) : std::string();
  if (chosen_title.empty()) chosen_title = std::string(i18n::lookup(is_zh, "sessions.newTitle"));
  auto folder = TRY(requested_folder(state, workspace_dir, is_zh));
  if (folder && !allows_file_work(capabilities.value())) return catalogue_error(is_zh, "sessions.fileOpsDisabled");

  TRY(db->execute(
      "INSERT INTO sessions (id, agent_id, title, workspace_dir, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      id, agent, chosen_title, folder, now, now));
  return session_to_json(TRY(load_session(*db, id)));
}

Result<json> rename_session(AppState& state, const std::string& session_id, const std::string& title) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  std::string trimmed = text::trim(title);
  if (trimmed.empty()) return catalogue_error(is_zh, "sessions.titleRequired");
  int64_t changed = TRY(db->execute("UPDATE sessions SET title = ?2, updated_at = ?3 WHERE id = ?1", session_id,
                                    trimmed, util::now_ms()));
  if (changed == 0) return catalogue_error(is_zh, "sessions.renameMissing");
  return session_to_json(TRY(load_session(*db, session_id)));
}

Result<json> delete_session(AppState& state, const std::string& session_id) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  auto deleted = delete_session_rows(*db, session_id);
  // Deleting is how the user frees space, so it must work on a full disk:
  // SQLite needs room for its journal, which the reserve gives back.
  if (!deleted.ok() && is_disk_full(deleted.error()) && disk_reserve::release(state.data_dir_path)) {
    logs::warn("chat", "disk full while deleting a session: the reserved space was released");
    deleted = delete_session_rows(*db, session_id);
  }
  if (!deleted.ok()) return deleted.take_error();
  if (*deleted == 0) return catalogue_error(is_zh, "sessions.deleteMissing");
  db.release();
  attachments::remove_session_files(state.data_dir_path, session_id);
  disk_reserve::ensure(state.data_dir_path);
  // A long conversation leaves a log as large as its messages.
  db::checkpoint_and_truncate_later(state.db_file);
  return json(nullptr);
}

Result<json> update_session_workspace_dir(AppState& state, const std::string& session_id,
                                          const std::optional<std::string>& workspace_dir) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  auto folder = TRY(requested_folder(state, workspace_dir, is_zh));
  if (folder) {
    auto agent = TRY(models::agent::load_session_agent(*db, text::trim(session_id)));
    if (!allows_file_work(agent.capabilities_json)) return catalogue_error(is_zh, "sessions.fileOpsDisabled");
  }
  int64_t changed = TRY(db->execute("UPDATE sessions SET workspace_dir = ?2, updated_at = ?3 WHERE id = ?1",
                                    session_id, folder, util::now_ms()));
  if (changed == 0) return catalogue_error(is_zh, "sessions.updateMissing");
  return session_to_json(TRY(load_session(*db, session_id)));
}

Result<json> open_session_workspace_dir(AppState& state, const std::string& session_id) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  auto stored = db->query_row(
      "SELECT workspace_dir FROM sessions WHERE id = ?1",
      [](const sqlite::Statement& row) { return row.column_optional_text(0); }, session_id);
  if (!stored.ok()) return catalogue_error(is_zh, "sessions.notFound");
  const auto& folder = stored.value();
  if (!folder || text::is_blank(*folder)) return catalogue_error(is_zh, "sessions.workspaceMissing");
  process::Command opener;
  opener.argv = {"xdg-open", *folder};
  TRY(process::spawn_detached(opener));
  return json(nullptr);
}

Result<json> select_workspace_directory(Shell& shell) {
  auto chosen = shell.pick_folder(FileDialogRequest{});
  if (!chosen) return json(nullptr);
  TRY(paths::from_dialog_entry(*chosen));
  // The picker runs without the application state: the data folder is
  // placed as at start.
  return json(TRY(check_workspace_dir(*chosen, program_data_dir(), false)));
}

}  // namespace sessions
