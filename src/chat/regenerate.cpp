// Deleting the newest reply and answering the newest user message again.
#include "chat/regenerate.h"

#include "app/app_state.h"
#include "chat/database_access.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "sessions/history.h"

namespace chat::commands {

namespace {

Status delete_newest_reply(AppState& state, const std::string& session_id) {
  auto db = TRY(lock_database(state));
  TRY(db->execute(
      "DELETE FROM messages WHERE id = ( SELECT id FROM messages WHERE session_id = ?1 AND role = 'assistant' "
      "ORDER BY created_at DESC LIMIT 1 )",
      session_id));
  return {};
}

/// The content of the session's newest user message, untrimmed.
Result<std::string> newest_user_text(AppState& state, const std::string& session_id) {
  auto db = TRY(lock_database(state));
  auto messages = TRY(history::load_session_messages(*db, session_id));
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (message->role == "user") return message->content;
  }
  // The language is read on the connection already held.
  return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(*db), "chat.regenerateMissing")));
}

}  // namespace

Result<GenerationRunResult> regenerate_message(const app::AppHandle& app, AppState& state,
                                               const std::string& session_id, const std::string& request_id,
                                               const GenerationOptions& options) {
  auto registration = TRY(GenerationRegistration::open(request_id));
  TRY(delete_newest_reply(state, session_id));
  const std::string user_text = TRY(newest_user_text(state, session_id));
  return run_registered(app, state, session_id, user_text, registration, RunSpec{"regenerate", false, std::nullopt},
                        options);
}

}  // namespace chat::commands
