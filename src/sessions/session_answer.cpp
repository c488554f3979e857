// The send commands' answer from a snapshot and the kept text of earlier
// answers.
#include "sessions/session_answer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "db/read_connections.h"
#include "i18n/language.h"
#include "platform/json_writer.h"
#include "platform/sqlite.h"
#include "sessions/history.h"
#include "sessions/message_record.h"

namespace history {

namespace {

/// What the rest of a message's object reads when it has no channel record
/// and no attachment (serialize_message_rest of such a message).
constexpr std::string_view kPlainRest =
    R"(,"channelDelivery":null,"channelSender":null,"channelAttachments":[],"attachments":[]})";

/// The kept text is held in pieces of about this size, so that a growing
/// session never copies what it already holds into a larger buffer.
constexpr size_t kPieceBytes = size_t{1} << 20;

/// One kept message: what it is and where its text lies.
struct KeptMessage {
  std::string id;
  std::string role;
  int64_t created_at = 0;
  uint32_t piece = 0;   // index of the piece holding its text
  size_t offset = 0;    // of its object in that piece (after the comma before it)
  size_t length = 0;    // of serialize_message_core and serialize_run_steps, without the rest
};

/// The kept text of one session, in the history's order: the elements of
/// the answer's array with every object closed as a message without extras
/// closes (kPlainRest) and a comma between two objects, spread over pieces
/// (one object never spans two). `valid` is false while nothing usable is
/// kept.
struct KeptSession {
  std::mutex mutex;  // one answer of the session at a time
  bool valid = false;
  bool is_zh = false;
  int64_t revision = 0;  // of the session's messages (message_revisions) when kept
  std::vector<KeptMessage> messages;
  std::vector<std::string> pieces;
  size_t text_bytes = 0;  // in all pieces
  int64_t max_rowid = 0;
  std::string max_rowid_id;  // the id of the row with max_rowid
  int64_t last_rowid = 0;    // of the last message in the history's order
  size_t bytes = 0;

  void clear() {
    valid = false;
    std::vector<KeptMessage>().swap(messages);
    std::vector<std::string>().swap(pieces);
    text_bytes = 0;
    max_rowid = 0;
    max_rowid_id.clear();
    last_rowid = 0;
    bytes = 0;
  }

  void add(const ChatMessage& message, int64_t rowid) {
    // The object is written straight into the piece it will stay in. The
    // first piece grows as a string grows; later ones are made big enough
    // at once, so a long session is never copied into a larger buffer.
    if (pieces.empty() || pieces.back().size() >= kPieceBytes) {
      pieces.emplace_back();
      if (pieces.size() > 1) pieces.back().reserve(kPieceBytes + 2 * message.content.size() + 4096);
    }
    std::string& piece = pieces.back();
    const size_t start = piece.size();
    const size_t capacity = piece.capacity();
    if (!messages.empty()) piece += ',';
    KeptMessage kept{message.id, message.role, message.created_at, static_cast<uint32_t>(pieces.size() - 1),
                     piece.size(), 0};
    serialize_message_core(message, piece);
    serialize_run_steps(message.run_steps, piece);
    kept.length = piece.size() - kept.offset;
    piece += kPlainRest;
    text_bytes += piece.size() - start;
    bytes += piece.capacity() - (start == 0 ? 0 : capacity) + kept.id.size() + sizeof(KeptMessage);
    if (messages.empty() || rowid > max_rowid) {
      max_rowid = rowid;
      max_rowid_id = message.id;
    }
    last_rowid = rowid;
    messages.push_back(std::move(kept));
  }

  std::string_view core(const KeptMessage& message) const {
    return std::string_view(pieces[message.piece]).substr(message.offset, message.length);
  }
};

struct Registry {
  struct Slot {
    std::shared_ptr<KeptSession> session;
    size_t bytes = 0;
    uint64_t last_used = 0;
  };
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Slot> sessions;  // by database file and session id
  uint64_t clock = 0;
};

Registry& registry() {
  // Never destroyed: an answer may still be written while the process exits.
  static auto* kept = new Registry();
  return *kept;
}

using Key = std::pair<std::string, std::string>;

std::shared_ptr<KeptSession> kept_session(const Key& key) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto& slot = all.sessions[key];
  if (!slot.session) slot.session = std::make_shared<KeptSession>();
  return slot.session;
}

/// Records what the session keeps now and drops the sessions answered
/// longest ago while the total is over the bound.
void account(const Key& key, const std::shared_ptr<KeptSession>& session, size_t bytes) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  auto& slot = all.sessions[key];
  slot.session = session;
  slot.bytes = bytes;
  slot.last_used = ++all.clock;
  size_t total = 0;
  for (const auto& [k, s] : all.sessions) total += s.bytes;
  while (total > kKeptAnswerBytes && all.sessions.size() > 1) {
    auto oldest = all.sessions.end();
    for (auto it = all.sessions.begin(); it != all.sessions.end(); ++it) {
      if (it->first == key) continue;
      if (oldest == all.sessions.end() || it->second.last_used < oldest->second.last_used) oldest = it;
    }
    if (oldest == all.sessions.end()) break;
    total -= oldest->second.bytes;
    all.sessions.erase(oldest);
  }
}

bool is_assistant(const ChatMessage& message) { return message.role == "assistant"; }

/// How often the session's messages were changed or deleted (the count the
/// schema's triggers keep; 0 when never).
Result<int64_t> messages_revision(const sqlite::Connection& connection, const std::string& session_id) {
  auto revision = TRY(connection.query_optional(
      "SELECT revision FROM message_revisions WHERE session_id = ?1",
      [](const sqlite::Statement& row) { return row.column_int(0); }, session_id));
  return revision.value_or(0);
}

/// Whether a reply of the session has no stored step to show: its steps are
/// rebuilt from tool-call records, which a later run may still link
/// elsewhere, so its text is never kept.
Result<bool> has_rebuilt_steps(const sqlite::Connection& connection, const std::string& session_id) {
  const int64_t found = TRY(connection.query_int(
      "SELECT EXISTS(SELECT 1 FROM messages m WHERE m.session_id = ?1 AND m.role = 'assistant' AND NOT EXISTS("
      "SELECT 1 FROM message_run_steps s WHERE s.session_id = ?1 AND s.message_id = m.id AND s.phase <> 'done' "
      "AND s.label NOT IN ('已完成', 'Done')))",
      session_id));
  return found != 0;
}

Result<std::vector<int64_t>> message_rowids(const sqlite::Connection& connection, const std::string& session_id) {
  return connection.query_all(
      "SELECT rowid FROM messages WHERE session_id = ?1 ORDER BY created_at ASC, rowid ASC",
      [](const sqlite::Statement& row) { return row.column_int(0); }, session_id);
}

/// Reads the whole session and keeps its text, unless it shows rebuilt
/// steps; then answers it directly (the text in `answer`) and keeps nothing.
Status read_whole(const sqlite::Connection& connection, const std::string& session_id, bool is_zh,
                  KeptSession& kept, std::optional<std::string>& answer) {
  kept.clear();
  const int64_t revision = TRY(messages_revision(connection, session_id));
  auto messages = TRY(load_session_messages(connection, session_id));
  if (TRY(has_rebuilt_steps(connection, session_id))) {
    std::string text;
    serialize_messages(messages, text);
    answer = std::move(text);
    return {};
  }
  const auto rowids = TRY(message_rowids(connection, session_id));
  if (rowids.size() != messages.size()) return fail("the session changed while it was read");
  kept.messages.reserve(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    kept.add(messages[i], rowids[i]);
    // What is kept no longer needs its tree.
    messages[i] = ChatMessage();
  }
  kept.revision = revision;
  kept.is_zh = is_zh;
  kept.valid = true;
  return {};
}

/// Adds the messages stored since the kept text was made. False when the
/// kept text no longer matches the session: a kept message was changed or
/// deleted (the revision moved, the count fell, or the row numbered
/// max_rowid is another), a new one sorts before the last kept one, or a
/// new reply has no stored steps; also when nothing is kept (an empty
/// session is read whole at no cost).
Result<bool> add_new_messages(const sqlite::Connection& connection, const std::string& session_id, bool is_zh,
                              KeptSession& kept) {
  if (kept.messages.empty()) return false;
  if (TRY(messages_revision(connection, session_id)) != kept.revision) return false;
  const int64_t count =
      TRY(connection.query_int("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session_id));
  auto at_max = TRY(connection.query_optional(
      "SELECT id FROM messages WHERE rowid = ?1 AND session_id = ?2",
      [](const sqlite::Statement& row) { return row.column_text(0); }, kept.max_rowid, session_id));
  if (!at_max || *at_max != kept.max_rowid_id) return false;
  // A new row always takes a number above every row of the table, so above
  // max_rowid while that row is still there. The search walks either the
  // rows numbered after it ("+session_id" keeps the planner there) or the
  // session's own index, whichever holds fewer rows.
  const int64_t newest = TRY(connection.query_int("SELECT COALESCE(MAX(rowid), 0) FROM messages"));
  const bool few_since = newest - kept.max_rowid <= count;
  auto stmt = TRY(connection.prepare(
      few_since ? "SELECT id, session_id, role, content, created_at, rowid FROM messages "
                  "WHERE rowid > ?1 AND +session_id = ?2 ORDER BY created_at ASC, rowid ASC"
                : "SELECT id, session_id, role, content, created_at, rowid FROM messages "
                  "WHERE rowid > ?1 AND session_id = ?2 ORDER BY created_at ASC, rowid ASC"));
  TRY(stmt.bind_all(kept.max_rowid, session_id));
  std::vector<std::pair<ChatMessage, int64_t>> added;
  while (TRY(stmt.step())) {
    ChatMessage message = TRY(map_message_row(stmt));
    added.emplace_back(std::move(message), stmt.column_int(5));
  }
  if (count != static_cast<int64_t>(kept.messages.size() + added.size())) return false;
  if (!added.empty()) {
    const KeptMessage& last = kept.messages.back();
    const auto& [first, first_rowid] = added.front();
    if (std::pair(first.created_at, first_rowid) < std::pair(last.created_at, kept.last_rowid)) return false;
  }
  for (auto& [message, rowid] : added) {
    if (!is_assistant(message)) continue;
    message.run_steps = TRY(load_stored_steps(connection, session_id, message.id, is_zh));
    if (message.run_steps.empty()) return false;
  }
  for (const auto& [message, rowid] : added) kept.add(message, rowid);
  return true;
}

/// Whether any message of the session has a channel record or an attached
/// file, the extras that are read again for every answer.
Result<bool> has_extras(const sqlite::Connection& connection, const std::string& session_id) {
  const int64_t found = TRY(connection.query_int(
      "SELECT EXISTS(SELECT 1 FROM channel_messages WHERE session_id = ?1 AND message_id IS NOT NULL) "
      "OR EXISTS(SELECT 1 FROM message_attachments WHERE session_id = ?1 AND message_id IS NOT NULL)",
      session_id));
  return found != 0;
}

void append(std::vector<uint8_t>& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}

/// The answer text: every kept message with the rest of its object, written
/// straight into the buffer the answer carries.
Result<std::vector<uint8_t>> write_answer(const sqlite::Connection& connection, const std::string& session_id,
                                          const KeptSession& kept) {
  std::vector<ChatMessage> extras;
  if (TRY(has_extras(connection, session_id))) {
    extras.resize(kept.messages.size());
    for (size_t i = 0; i < kept.messages.size(); ++i) {
      extras[i].id = kept.messages[i].id;
      extras[i].role = kept.messages[i].role;
      extras[i].created_at = kept.messages[i].created_at;
    }
    TRY(load_channel_deliveries(connection, session_id, extras));
    TRY(load_channel_senders(connection, session_id, extras));
    TRY(load_channel_attachments(connection, session_id, extras));
    TRY(load_message_attachments(connection, session_id, extras));
  }
  if (extras.empty()) {
    std::vector<uint8_t> text = jsonx::large_buffer(kept.text_bytes + 2);
    text.push_back('[');
    for (const auto& piece : kept.pieces) append(text, piece);
    text.push_back(']');
    return text;
  }
  std::string rest;
  std::vector<uint8_t> text = jsonx::large_buffer(kept.text_bytes + 2);
  text.push_back('[');
  for (size_t i = 0; i < kept.messages.size(); ++i) {
    if (i > 0) text.push_back(',');
    append(text, kept.core(kept.messages[i]));
    rest.clear();
    serialize_message_rest(extras[i], rest);
    append(text, rest);
  }
  text.push_back(']');
  return text;
}

}  // namespace

Result<json> answer_session_messages(const std::filesystem::path& db_file, const std::string& session_id) {
  auto reader = TRY(db::lend_read_connection(db_file));
  const sqlite::Connection& connection = *reader;
  const Key key{db_file.string(), session_id};
  std::shared_ptr<KeptSession> kept = kept_session(key);
  std::lock_guard session_lock(kept->mutex);
  // Every read below sees one state of the database.
  auto snapshot = TRY(sqlite::Transaction::begin(connection, "BEGIN DEFERRED"));
  const bool is_zh = i18n::ui_language_is_zh(connection);
  std::optional<std::string> direct;
  const bool added = kept->valid && kept->is_zh == is_zh && TRY(add_new_messages(connection, session_id, is_zh, *kept));
  if (!added) {
    auto read = read_whole(connection, session_id, is_zh, *kept, direct);
    if (!read.ok()) {
      kept->clear();
      return read.take_error();
    }
  }
  if (direct) {
    TRY(snapshot.commit());
    account(key, kept, kept->bytes);
    return jsonx::raw(std::move(*direct));
  }
  auto text = write_answer(connection, session_id, *kept);
  if (!text.ok()) return text.take_error();
  TRY(snapshot.commit());
  account(key, kept, kept->bytes);
  return jsonx::raw(text.take_value());
}

size_t kept_answer_bytes() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  size_t total = 0;
  for (const auto& [key, slot] : all.sessions) total += slot.bytes;
  return total;
}

}  // namespace history
