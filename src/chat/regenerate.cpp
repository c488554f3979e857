// Choosing the turn to answer again and deleting the reply it replaces.
#include "chat/regenerate.h"

#include "app/app_state.h"
#include "chat/database_access.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"

namespace chat::commands {

namespace {

/// The turn a regeneration answers again, fixed when the command starts.
struct NewestTurn {
  UserTurn question;  // content untrimmed, as stored
  std::optional<std::string> reply;  // the reply it replaces, if any
};

/// The newest user message (ties in time broken by storing order, as the
/// history orders them) and the newest reply stored after it.
Result<NewestTurn> choose_newest_turn(AppState& state, const std::string& session_id) {
  struct Question {
    UserTurn turn;
    int64_t rowid = 0;
  };
  auto db = TRY(lock_database(state));
  const sqlite::Connection& connection = *db;
  auto question = TRY(connection.query_optional(
      "SELECT id, content, created_at, rowid FROM messages WHERE session_id = ?1 AND role = 'user' "
      "ORDER BY created_at DESC, rowid DESC LIMIT 1",
      [](const sqlite::Statement& s) {
        return Question{UserTurn{s.column_text(0), s.column_text(1), s.column_int(2)}, s.column_int(3)};
      },
      session_id));
  // The language is read on the connection already held.
  if (!question) {
    return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(connection), "chat.regenerateMissing")));
  }
  auto reply = TRY(connection.query_optional(
      "SELECT id FROM messages WHERE session_id = ?1 AND role = 'assistant' "
      "AND (created_at > ?2 OR (created_at = ?2 AND rowid > ?3)) ORDER BY created_at DESC, rowid DESC LIMIT 1",
      [](const sqlite::Statement& s) { return s.column_text(0); }, session_id, question->turn.created_at,
      question->rowid));
  return NewestTurn{std::move(question->turn), std::move(reply)};
}

}  // namespace

Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options) {
  auto registration = TRY(GenerationRegistration::open(request_id));
  NewestTurn turn = TRY(choose_newest_turn(state, session_id));
  return run_registered(app, state, session_id, turn.question, registration,
                        RunSpec{"regenerate", false, std::nullopt, std::move(turn.reply)}, options);
}

}  // namespace chat::commands
