// Storing a user message and answering it.
#include "chat/send.h"

#include "app/app_state.h"
#include "chat/database_access.h"
#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/auto_title.h"
#include "sessions/composer_drafts.h"

namespace chat::commands {

namespace {

/// The message, its title, and the composer's text it was, all or nothing:
/// the text goes only once the message is stored.
Status store_user_message(AppState& state, const std::string& id, const std::string& session_id,
                          const std::string& content, const std::string& as_sent, int64_t created_at) {
  // Locals are destroyed in reverse order, so `transaction` ends before `db`, after a commit and
  // after an early TRY return alike. Keep the declarations in this order: the transaction works on
  // the database reached through `db`.
  auto db = TRY(lock_database(state));
  auto transaction = TRY(sqlite::Transaction::begin(*db));
  TRY(db->execute("INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, 'user', ?3, ?4)",
                  id, session_id, content, created_at));
  TRY(sessions::apply_auto_title(*db, session_id, content, created_at));
  // Takes the text as it was sent, while the row and the title take the trimmed one: for "  hi "
  // the row holds "hi" and this call gets "  hi ".
  TRY(sessions::clear_sent_draft(*db, session_id, as_sent, state.data_dir_path));
  return transaction.commit();
}

}  // namespace

Result<GenerationRunResult> send_user_message(const app::AppHandle& app, const std::string& session_id,
                                              const std::string& content, const std::string& request_id,
                                              AppState& state, const GenerationOptions& options) {
  const std::string trimmed = text::trim(content);
  const bool is_zh = ui_language_is_zh(state);
  if (trimmed.empty()) return fail(std::string(i18n::lookup(is_zh, "chat.emptyMessage")));
  // One id and one timestamp serve both the stored row and the run that answers it.
  const UserTurn turn{ids::new_prefixed_id("message"), trimmed, util::now_ms()};
  TRY(store_user_message(state, turn.message_id, session_id, trimmed, content, turn.created_at));
  // Reached only after the commit, so a failing run cannot undo the stored message.
  return answer_user_message(app, state, session_id, turn, request_id, options);
}

}  // namespace chat::commands
