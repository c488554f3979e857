// The message history of a session: its messages, oldest first, each
// completed with run steps, channel details and attachments. Every load reads
// the database afresh with a fixed number of queries however long the session
// is; rows are matched to messages through maps keyed by message id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"
#include "sessions/message_record.h"

struct AppState;

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace history {

/// Characters of a tool result shown as the detail of a rebuilt step.
inline constexpr size_t kRebuiltDetailChars = 120;

/// A message from a row of (id, session_id, role, content, created_at); the
/// extras empty. A NULL column fails the row.
Result<ChatMessage> map_message_row(const sqlite::Statement& row);

/// An attachment from a row of (id, message_id, session_id, source, kind,
/// file_name, mime_type, size_bytes, text_content, status, error, created_at,
/// local_path); can_open tells whether local_path is still a regular file.
/// A mistyped column fails the row.
Result<MessageAttachment> map_message_attachment(const sqlite::Statement& row);

// The five attach operations. Each reads, in one statement, the rows of the
// messages of `messages` alone (the whole session, one page of it or one
// turn), by their ids, and fills them in place: a turn or a page costs what
// it shows, whatever the session holds. Each fails with the database's
// text. The caller holds the connection's lock.

/// Assistant messages: their stored steps (minus "done" steps, labels of the
/// engine's own phases in the current language), or, for a message without
/// stored steps, steps rebuilt from its tool-call records.
Status load_run_steps(const sqlite::Connection& connection, const std::string& session_id,
                      std::vector<ChatMessage>& messages);
/// Any message: the newest outbound channel record that carried it.
Status load_channel_deliveries(const sqlite::Connection& connection, const std::string& session_id,
                               std::vector<ChatMessage>& messages);
/// User messages: the newest inbound channel record they came from.
Status load_channel_senders(const sqlite::Connection& connection, const std::string& session_id,
                            std::vector<ChatMessage>& messages);
/// User messages: the files of their inbound channel records.
Status load_channel_attachments(const sqlite::Connection& connection, const std::string& session_id,
                                std::vector<ChatMessage>& messages);
/// User messages: the files sent with them (drafts never appear).
Status load_message_attachments(const sqlite::Connection& connection, const std::string& session_id,
                                std::vector<ChatMessage>& messages);

/// The stored run steps of one assistant message, as load_run_steps gives
/// them from stored rows (no "done" steps, the engine's own phases labelled
/// in the language `is_zh`); empty when it has none. Fails with the
/// database's text.
Result<std::vector<MessageRunStep>> load_stored_steps(const sqlite::Connection& connection,
                                                      const std::string& session_id, const std::string& message_id,
                                                      bool is_zh);

/// The five attach operations in their order.
Status attach_extras(const sqlite::Connection& connection, const std::string& session_id,
                     std::vector<ChatMessage>& messages);

/// The whole session, oldest first (messages of one millisecond in the order
/// they were stored), with all extras; an unknown session gives an empty list.
Result<std::vector<ChatMessage>> load_session_messages(const sqlite::Connection& connection,
                                                       const std::string& session_id);

// A request's history ends at its own user message (`through_id`), in the
// history's order (time, then storing order): messages that other requests
// of the session stored after it are not part of its prompt, its count or
// its size. A message that is gone (its session was deleted) ends nothing:
// the history is empty.

/// The newest `limit` messages of the session up to and including
/// `through_id`, oldest first, without extras: what a request's prompt looks
/// at, read without loading the rest of the session.
Result<std::vector<ChatMessage>> load_recent_messages(const sqlite::Connection& connection,
                                                      const std::string& session_id, const std::string& through_id,
                                                      int64_t limit);

/// How much a request's history holds: its messages and their characters
/// (counted by the database, up to a NUL inside a text, which no message
/// holds).
struct SessionSize {
  int64_t messages = 0;
  int64_t chars = 0;
};
Result<SessionSize> measure_session(const sqlite::Connection& connection, const std::string& session_id,
                                    const std::string& through_id);
/// The number of messages of a request's history alone, counted on the
/// session's index without reading a text.
Result<int64_t> count_session_messages(const sqlite::Connection& connection, const std::string& session_id,
                                       const std::string& through_id);

/// Whether the session holds a message created strictly before `created_at`.
Result<bool> has_messages_before(const sqlite::Connection& connection, const std::string& session_id,
                                 int64_t created_at);

/// The newest `limit` messages older than `before_created_at` (or the newest
/// overall when none), oldest first, without extras. Messages that share the
/// oldest time of the page all join it, so paging on that time with
/// has_messages_before and a next page never skips or repeats one; the page
/// may therefore hold more than `limit` messages.
Result<std::vector<ChatMessage>> load_message_page(const sqlite::Connection& connection,
                                                   const std::string& session_id,
                                                   std::optional<int64_t> before_created_at, int64_t limit);

/// The command "list_messages": locks the shared connection for the load and
/// answers the JSON array. Fails with the lock's or the load's text.
Result<json> list_messages(AppState& state, const std::string& session_id);

}  // namespace history
