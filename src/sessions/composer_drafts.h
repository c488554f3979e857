// The composer's unsent text, one per conversation, kept in `app_settings`
// under "composer_draft.<session id>" so that a message the user typed but
// did not send is still there after the program was closed. The page keeps
// the text it shows in memory and writes it here a moment after each
// change; the start-up snapshot hands the stored texts back.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace sessions {

/// The settings key that holds one conversation's unsent text.
std::string composer_draft_key(std::string_view session_id);

/// Every stored unsent text of a conversation that still exists, as an
/// object from session id to text (in session-id order). A row left by a
/// conversation that is gone is not listed. Fails with SQLite's text.
Result<json> list_composer_drafts(const sqlite::Connection& connection);

/// Keeps `content` as the unsent text of the session, exactly as typed; a
/// blank text removes it. Rows of conversations that are gone (deleted with
/// their agent) are removed on the way. Fails with "sessions.notFound" in the
/// interface language for an unknown session, or with SQLite's text.
Status save_composer_draft(const sqlite::Connection& connection, std::string_view session_id, std::string_view content,
                           bool is_zh);

/// The command: as save_composer_draft under the shared lock. Answers null.
Result<json> save_composer_draft_command(AppState& state, const std::string& session_id, const std::string& content);

}  // namespace sessions
