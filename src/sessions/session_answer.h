// The answer of the send commands: the session's whole message list, as
// history::load_session_messages and serialize_messages would give it,
// produced without holding the shared connection's lock and without writing
// the whole history again each turn.
//
// It is read inside one transaction of a reading connection (a snapshot of
// the database; the write-ahead log lets the shared connection go on
// writing meanwhile). The text of the session's messages is kept from its
// previous answer as the answer's own bytes (every object closed as a
// message without extras closes it), and a turn only appends the messages
// stored since: messages are appended far more often than anything else. A
// change to a kept message is found cheaply and throws the kept text away:
// the schema's triggers count every update and deletion of a session's
// messages (message_revisions), and the message count and the row at the
// highest kept row number are checked too; the run steps linked to a reply
// are final once linked. What can change is read again every time: the
// interface language (kept texts are of one language), and the channel
// records and attachments (their status and whether their files still
// exist), written around the kept text when the session has any. A session
// with a reply whose steps are rebuilt from its tool calls (older data) is
// always read whole, since those steps follow records that may be linked
// later.
//
// The answer is written straight into the buffer the raw value carries (one
// pass, no copy), and a long one asks for huge pages (jsonx::large_buffer).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace history {

/// The most text kept for all sessions together; the sessions answered
/// longest ago are dropped first (the one just answered always stays).
inline constexpr size_t kKeptAnswerBytes = size_t{256} << 20;

/// The session's message list as a raw JSON array text (jsonx::raw), read
/// from `db_file` on a lent reading connection. Fails with the database's
/// text.
Result<json> answer_session_messages(const std::filesystem::path& db_file, const std::string& session_id);

/// Bytes of message text kept now (for tests and measurements).
size_t kept_answer_bytes();

}  // namespace history
