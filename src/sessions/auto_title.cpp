// The automatic session title.
#include "sessions/auto_title.h"

#include "platform/sqlite.h"
#include "platform/text.h"

namespace sessions {

// Names a session after its message while it still has a default title, and stores the result
// together with the new update time.
std::string auto_title(std::string_view current_title, std::string_view message) {
  if (current_title != "新会话" && current_title != "New Session") return std::string(current_title);
  std::string title = text::take_chars(message, kAutoTitleChars);
  // Exactly 18 characters stay as they are; 19 become 18 plus "...".
  if (text::char_count(message) > kAutoTitleChars) title += "...";
  return title;
}

Status apply_auto_title(const sqlite::Connection& connection, const std::string& session_id,
                        std::string_view message, int64_t now_ms) {
  std::string current = TRY(connection.query_row(
      "SELECT title FROM sessions WHERE id = ?1", [](const sqlite::Statement& row) { return row.column_text(0); },
      session_id));
  // Runs even when the title is unchanged, because updated_at must move with each message.
  TRY(connection.execute("UPDATE sessions SET title = ?2, updated_at = ?3 WHERE id = ?1", session_id,
                         auto_title(current, message), now_ms));
  return {};
}

}  // namespace sessions
