// Choosing the turn to answer again and deleting the reply it replaces.
#include "chat/regenerate.h"

#include "app/app_state.h"
#include "chat/database_access.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"

namespace chat::commands {

namespace {

struct NewestTurn {
  std::string content;  // untrimmed, as stored
  int64_t created_at = 0;
  int64_t rowid = 0;
};

/// The newest user message (ties in time broken by storing order, as the
/// history orders them) and, after it, the newest reply, which is deleted.
/// Without a user message nothing is deleted.
Result<std::string> take_newest_turn(AppState& state, const std::string& session_id) {
  auto db = TRY(lock_database(state));
  const sqlite::Connection& connection = *db;
  auto turn = TRY(connection.query_optional(
      "SELECT content, created_at, rowid FROM messages WHERE session_id = ?1 AND role = 'user' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      [](const sqlite::Statement& s) { return NewestTurn{s.column_text(0), s.column_int(1), s.column_int(2)}; },
      session_id));
  // The language is read on the connection already held.
  if (!turn) return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(connection), "chat.regenerateMissing")));
  TRY(connection.execute(
      "DELETE FROM messages WHERE id = ( SELECT id FROM messages WHERE session_id = ?1 AND role = 'assistant' "
      "AND (created_at > ?2 OR (created_at = ?2 AND rowid > ?3)) ORDER BY created_at DESC, rowid DESC LIMIT 1 )",
      session_id, turn->created_at, turn->rowid));
  return std::move(turn->content);
}

}  // namespace

Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options) {
  auto registration = TRY(GenerationRegistration::open(request_id));
  const std::string user_text = TRY(take_newest_turn(state, session_id));
  return run_registered(app, state, session_id, user_text, registration, RunSpec{"regenerate", false, std::nullopt},
                        options);
}

}  // namespace chat::commands
