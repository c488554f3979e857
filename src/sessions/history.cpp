// The message history loaders and the "list_messages" command.
#include "sessions/history.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/channel_label.h"

namespace history {


namespace {

// Loads a session's messages from SQLite and attaches what belongs beside the text: run steps,
// channel deliveries, senders and attachments. The plain rows come first; each extras loader then
// passes the ids of the messages it concerns as a JSON array, reads their records in bulk and
// hands them out by message id in memory. Stored run steps must be attached before rebuilt ones,
// because an empty run_steps is what asks for a rebuild. The page loader and the readers of a
// request's history return plain messages without extras.
bool is_assistant(const ChatMessage& message) { return message.role == "assistant"; }
bool is_user(const ChatMessage& message) { return message.role == "user"; }

// Lets an extras loader return before it prepares a statement when no message has the role it
// serves; an empty list gives false.
template <class Pred>
bool any_message(const std::vector<ChatMessage>& messages, Pred pred) {
  return std::any_of(messages.begin(), messages.end(), pred);
}

/// Runs `sql` for the session (?1) and the ids of the listed messages (?2,
/// a JSON array) and maps every row; the first failing row ends it.
template <class Row, class Map>
Result<std::vector<Row>> read_rows(const sqlite::Connection& connection, std::string_view sql,
                                   const std::string& session_id, const std::string& listed_ids, Map map) {
  auto stmt = TRY(connection.prepare(sql));
  // The order here fixes the numbers: the session is ?1 and the id array ?2, which LISTED relies
  // on.
  TRY(stmt.bind_all(session_id, listed_ids));
  std::vector<Row> out;
  while (TRY(stmt.step())) out.push_back(TRY(map(static_cast<const sqlite::Statement&>(stmt))));
  return out;
}

/// The ids of `messages` that `pred` accepts, as a JSON array of texts: the
/// extras are read for these rows alone (through the message-id indexes), so
/// a turn or a page costs what it shows, not what the session holds.
template <class Pred>
std::string listed_ids(const std::vector<ChatMessage>& messages, Pred pred) {
  // Made an array from the start, so when no message is accepted the text is an empty array and
  // the IN filter matches no row.
  json ids = json::array();
  for (const auto& message : messages) {
    if (pred(message)) ids.push_back(message.id);
  }
  return jsonx::dump(ids);
}

/// "?2 names it": the form every extra's statement filters its message id by.
/// Where a table has an index by session and another by message, the
/// session's column is written "+column" so the planner takes the message's.
#define LISTED(column) column " IN (SELECT value FROM json_each(?2))"

// ---- stored run steps --------------------------------------------------------

struct StoredStep {
  // The key the rows are grouped by; the step handed out does not take it from here.
  std::string message_id;
  // Kept beside the step because is_done_step and localize_step decide by it.
  std::string phase;
  MessageRunStep step;
  int64_t sequence = 0;
};

// Reads by position, so attach_stored_steps and load_stored_steps must select the same eleven
// columns in this order. A column read with TRY ends the mapping when its check fails; the
// optional ones may be NULL.
Result<StoredStep> map_stored_step(const sqlite::Statement& row) {
  StoredStep out;
  out.message_id = TRY(row.checked_text(0));
  out.step.id = TRY(row.checked_text(1));
  out.phase = TRY(row.checked_text(2));
  out.step.label = TRY(row.checked_text(3));
  out.step.detail = row.column_optional_text(4);
  out.step.status = TRY(row.checked_text(5));
  out.step.skill_name = row.column_optional_text(6);
  out.step.started_at = TRY(row.checked_int(7));
  out.step.finished_at = row.column_optional_int(8);
  out.step.latency_ms = row.column_optional_int(9);
  out.sequence = TRY(row.checked_int(10));
  return out;
}

// Also serves as a marker: localize_step compares a stored detail with this exact text, so
// changing a character stops it from recognising rows already stored.
constexpr std::string_view kNoSkillsDetailZh = "未启用可调用技能，本轮将直接生成回复";
constexpr std::string_view kNoSkillsDetailEn =
    "No callable skills are enabled, so this turn will generate a reply directly.";

// Recognises the closing step by its phase or by its label in either language, so a row with
// another phase but such a label counts too. Both readers of stored steps leave these rows out.
bool is_done_step(const StoredStep& row) {
  return row.phase == "done" || row.step.label == "已完成" || row.step.label == "Done";
}

/// Steps of the engine's own phases show their label in today's language, not
/// the one they were stored in.
MessageRunStep localize_step(StoredStep row, bool is_zh) {
  // Only the step is moved out; row.phase is a separate member and stays readable for the tests
  // below.
  MessageRunStep step = std::move(row.step);
  // Steps of phases other than the three tested here keep the label they were stored with.
  if (row.phase == "model_request") step.label = std::string(i18n::lookup(is_zh, "chat.requestingModel"));
  if (row.phase == "responding") step.label = std::string(i18n::lookup(is_zh, "sessions.responding"));
  if (row.phase == "preparing") step.label = std::string(i18n::lookup(is_zh, "chat.preparing"));
  // An absent detail compares unequal to the text, so a step without one stays without one.
  if (row.phase == "model_request" && step.detail == kNoSkillsDetailZh) {
    step.detail = std::string(is_zh ? kNoSkillsDetailZh : kNoSkillsDetailEn);
  }
  return step;
}

// Reads the stored steps of all listed assistant messages with one statement and then deals them
// out, so the number of queries does not grow with the list.
Status attach_stored_steps(const sqlite::Connection& connection, const std::string& session_id,
                           std::vector<ChatMessage>& messages, bool is_zh) {
  auto stored = TRY(read_rows<StoredStep>(
      connection,
      "SELECT message_id, id, phase, label, detail, status, skill_name, started_at, finished_at, latency_ms, "
      "sequence FROM message_run_steps WHERE session_id = ?1 AND " LISTED("message_id") " "
      "ORDER BY sequence ASC, created_at ASC, rowid ASC",
      session_id, listed_ids(messages, is_assistant), map_stored_step));
  std::unordered_map<std::string, std::vector<StoredStep>> groups;
  // The key is looked up before push_back moves the row, so reading message_id from the same row
  // is in order.
  for (auto& row : stored) groups[row.message_id].push_back(std::move(row));

  for (auto& message : messages) {
    if (!is_assistant(message)) continue;
    // Takes the group out of the map, so its steps can be moved rather than copied. A message
    // without stored rows is passed over and keeps its run_steps as they were.
    auto group = groups.extract(message.id);
    if (group.empty()) continue;
    auto& steps = group.mapped();
    // The rows already arrive by sequence; being stable, the sort keeps the statement's created_at
    // and rowid order among equal sequences.
    std::stable_sort(steps.begin(), steps.end(),
                     [](const StoredStep& a, const StoredStep& b) { return a.sequence < b.sequence; });
    message.run_steps.clear();
    for (auto& row : steps) {
      // A message whose stored rows are all closing steps ends with an empty run_steps, and
      // attach_rebuilt_steps then treats it like one with no stored steps.
      if (!is_done_step(row)) message.run_steps.push_back(localize_step(std::move(row), is_zh));
    }
  }
  return {};
}

// ---- run steps rebuilt from tool-call records --------------------------------

struct Invocation {
  // Empty for records that name no message; attach_rebuilt_steps then finds the owner by
  // created_at.
  std::optional<std::string> message_id;
  std::string skill_name;
  // The full text as recorded; invocation_step shortens it for display.
  std::string result;
  std::string status;
  int64_t latency_ms = 0;
  int64_t created_at = 0;
};

// Reads the first six columns; the statement's seventh, rowid, is there only to order records of
// the same time.
Result<Invocation> map_invocation(const sqlite::Statement& row) {
  Invocation out;
  out.message_id = row.column_optional_text(0);
  out.skill_name = TRY(row.checked_text(1));
  out.result = TRY(row.checked_text(2));
  out.status = TRY(row.checked_text(3));
  out.latency_ms = TRY(row.checked_int(4));
  out.created_at = TRY(row.checked_int(5));
  return out;
}

/// Words of the text joined by single blanks (split at Unicode white space).
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // decode_at moves pos past the character it read; nothing else in the loop advances it.
    char32_t c = text::decode_at(text, pos);
    if (text::is_unicode_whitespace(c)) {
      // Only notes that a blank is due, and only once something was written, so leading space
      // vanishes. Trailing space does too, since the blank is written just before the next word: "
      // a \n b " becomes "a b".
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    text::append_utf8(out, c);
  }
  return out;
}

// Stops at the largest value instead of overflowing: the maximum less 5, plus 10, gives the
// maximum. Only the upper end is guarded; the caller passes a b that is already clamped to zero or
// more.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

/// Finds, for a time, the first assistant message in list order created at or
/// after it. The running maximum of the creation times never decreases, so the
/// first index where it reaches the time is that message, whatever the order
/// of the list.
class AssistantByTime {
 public:
  // Keeps pointers to the ids inside `messages`, so the list must outlive this object and must not
  // grow or be reordered meanwhile. For replies created at 10, 30, 20, 40 the running maximum is
  // 10, 30, 30, 40.
  explicit AssistantByTime(const std::vector<ChatMessage>& messages) {
    for (const auto& message : messages) {
      if (!is_assistant(message)) continue;
      int64_t running = running_max_.empty() ? message.created_at : std::max(running_max_.back(), message.created_at);
      running_max_.push_back(running);
      ids_.push_back(&message.id);
    }
  }
  const std::string* at_or_after(int64_t time) const {
    // The binary search needs the sorted running maximum, not the raw times. With the maxima 10,
    // 30, 30, 40, time 15 finds index 1 (the reply at 30) and time 35 finds index 3 (the reply at
    // 40).
    auto found = std::lower_bound(running_max_.begin(), running_max_.end(), time);
    // No assistant message is as late as the time, or there is none at all; the caller drops such
    // a record.
    if (found == running_max_.end()) return nullptr;
    return ids_[static_cast<size_t>(found - running_max_.begin())];
  }

 private:
  // Runs in step with ids_: the same index in both means the same assistant message.
  std::vector<int64_t> running_max_;
  std::vector<const std::string*> ids_;
};

// A step of no length placed at the first call's time, so that it stands ahead of the tool steps
// without claiming a duration that no record holds.
MessageRunStep decision_step(const Invocation& first, bool is_zh) {
  MessageRunStep step;
  step.id = "tool_decision";
  step.label = std::string(i18n::lookup(is_zh, "sessions.toolDecision"));
  step.status = "done";
  step.started_at = first.created_at;
  step.finished_at = first.created_at;
  step.latency_ms = 0;
  return step;
}

MessageRunStep invocation_step(const Invocation& call, bool is_zh) {
  // Only the exact status "success" counts as success; every other value is shown as an error.
  bool failed = call.status != "success";
  MessageRunStep step;
  step.id = "tool_done:" + call.skill_name;
  step.label = i18n::format_with_text(is_zh, failed ? "sessions.toolFailed" : "sessions.toolDone", "skill",
                                      call.skill_name);
  // White space is collapsed before the cut, so runs of blanks and line breaks do not use up the
  // characters allowed.
  step.detail = text::take_chars(collapse_whitespace(call.result), kRebuiltDetailChars);
  step.status = failed ? "error" : "done";
  step.skill_name = call.skill_name;
  step.started_at = call.created_at;
  // A negative latency counts as zero here, so the finish never lies before the start: created at
  // 1000 with latency 250 finishes at 1250, with latency -5 at 1000. latency_ms below keeps the
  // recorded number.
  step.finished_at = saturating_add(call.created_at, std::max<int64_t>(call.latency_ms, 0));
  step.latency_ms = call.latency_ms;
  return step;
}

// Needs at least one call, since it reads the first; the groups it is given exist only because a
// call was put in them. Two successful calls give four steps: the decision, both tools and the
// responding step.
std::vector<MessageRunStep> rebuild_steps(const std::vector<Invocation>& calls, bool is_zh) {
  std::vector<MessageRunStep> steps{decision_step(calls.front(), is_zh)};
  bool any_failed = false;
  for (const auto& call : calls) {
    steps.push_back(invocation_step(call, is_zh));
    any_failed = any_failed || steps.back().status == "error";
  }
  // After a failed call the steps end with the tools, and no responding step is added.
  if (any_failed) return steps;
  MessageRunStep responding;
  responding.id = "responding";
  responding.label = std::string(i18n::lookup(is_zh, "sessions.responding"));
  responding.status = "done";
  // The responding step begins where the last tool step finished and has no length of its own, as
  // no time was recorded for it.
  responding.started_at = steps.back().finished_at.value_or(steps.back().started_at);
  responding.finished_at = responding.started_at;
  responding.latency_ms = 0;
  steps.push_back(std::move(responding));
  return steps;
}

Status attach_rebuilt_steps(const sqlite::Connection& connection, const std::string& session_id,
                            std::vector<ChatMessage>& messages, bool is_zh) {
  // Only messages with no stored steps get rebuilt ones. A record that
  // names its message is read by that name; one that names none (older
  // rows) belongs to the first reply at or after it, so only those after
  // the session's last reply before the listed ones, and up to the newest
  // listed reply that needs them, can land on one.
  int64_t earliest = std::numeric_limits<int64_t>::max();
  // The lowest value stands for "no reply needs steps" until one raises it.
  int64_t latest = std::numeric_limits<int64_t>::min();
  for (const auto& message : messages) {
    // Taken over messages of every role, so the search for the previous reply starts before the
    // whole list and not merely before its first reply.
    earliest = std::min(earliest, message.created_at);
    if (is_assistant(message) && message.run_steps.empty()) latest = std::max(latest, message.created_at);
  }
  // Every listed reply has steps already, or the list holds no reply, so no record needs to be
  // read.
  if (latest == std::numeric_limits<int64_t>::min()) return {};
  // MAX answers one row even when nothing matches, with NULL in it. Hence two layers of optional:
  // one for the row, one for its value.
  const auto reply_before = TRY(connection.query_optional(
      "SELECT MAX(created_at) FROM messages WHERE session_id = ?1 AND role = 'assistant' AND created_at < ?2",
      [](const sqlite::Statement& row) { return row.column_optional_int(0); }, session_id, earliest));
  // Exclusive, because a record made at the very time of the earlier reply belongs to that reply.
  // With an earlier reply at 100 and the only reply lacking steps at 200, nameless records after
  // 100 and up to 200 are read.
  const int64_t after = reply_before && *reply_before ? **reply_before : std::numeric_limits<int64_t>::min();
  auto stmt = TRY(connection.prepare(
      // "+session_id": the record's own index (by message) is the way in,
      // not the session's, which would walk every record of the session.
      "SELECT message_id, skill_name, result, status, latency_ms, created_at, rowid FROM skill_invocations "
      "WHERE +session_id = ?1 AND " LISTED("message_id") " "
      "UNION ALL SELECT message_id, skill_name, result, status, latency_ms, created_at, rowid FROM skill_invocations "
      "WHERE session_id = ?1 AND message_id IS NULL AND created_at > ?3 AND created_at <= ?4 "
      "ORDER BY 6 ASC, 7 ASC"));
  // The id array holds only replies still without steps, so named records of the others are not
  // read at all.
  TRY(stmt.bind_all(session_id,
                    listed_ids(messages, [](const ChatMessage& m) { return is_assistant(m) && m.run_steps.empty(); }),
                    after, latest));
  std::vector<Invocation> calls;
  while (TRY(stmt.step())) calls.push_back(TRY(map_invocation(stmt)));
  // Built over all listed replies, also those with stored steps: a nameless record that falls to
  // such a reply must stay with it and not slide on to the next one.
  AssistantByTime by_time(messages);
  std::unordered_map<std::string, std::vector<Invocation>> groups;
  for (auto& call : calls) {
    // A named record goes by its name alone; the time decides only when there is none.
    const std::string* owner = call.message_id ? &*call.message_id : by_time.at_or_after(call.created_at);
    // owner may point into this very call, so the key has to be read before the call is moved,
    // which the order of evaluation here ensures.
    if (owner != nullptr) groups[*owner].push_back(std::move(call));
  }
  for (auto& message : messages) {
    // Groups that landed on a reply with stored steps are left unused here, so stored steps are
    // never mixed with rebuilt ones.
    if (!is_assistant(message) || !message.run_steps.empty()) continue;
    auto group = groups.find(message.id);
    if (group == groups.end()) continue;
    message.run_steps = rebuild_steps(group->second, is_zh);
  }
  return {};
}

// ---- channel records -----------------------------------------------------------

/// A file counts as available while its stored path names a regular file.
bool file_available(const std::string& local_path) {
  if (text::is_blank(local_path)) return false;
  std::error_code error;
  // The error_code form does not throw for a path that is missing or cannot be examined; either
  // simply gives false.
  return std::filesystem::is_regular_file(std::filesystem::path(local_path), error) && !error;
}

// One shape for outbound and inbound records, so both loaders can share the mapping and the choice
// of the newest row.
struct ChannelRow {
  std::string message_id;
  std::string channel_id;
  std::string channel_type;
  std::string channel_stored_name;
  std::string channel_message_id;
  // Deliveries: status, error. Senders: sender id, name.
  std::optional<std::string> first;
  std::optional<std::string> second;
  int64_t created_at = 0;
};

// Both channel statements must select these eight columns in this order; only the meaning of
// columns 5 and 6 differs between them.
Result<ChannelRow> map_channel_row(const sqlite::Statement& row) {
  ChannelRow out;
  out.message_id = TRY(row.checked_text(0));
  out.channel_id = TRY(row.checked_text(1));
  out.channel_type = TRY(row.checked_text(2));
  out.channel_stored_name = TRY(row.checked_text(3));
  out.channel_message_id = TRY(row.checked_text(4));
  out.first = row.column_optional_text(5);
  out.second = row.column_optional_text(6);
  out.created_at = TRY(row.checked_int(7));
  return out;
}

/// Rows come newest first; the first row of each message wins.
std::unordered_map<std::string, ChannelRow> newest_per_message(std::vector<ChannelRow> rows_in) {
  std::unordered_map<std::string, ChannelRow> newest;
  // try_emplace leaves an entry that is already there untouched, so later rows of the same message
  // fall away. The result therefore depends on the descending order of the statements.
  for (auto& row : rows_in) newest.try_emplace(row.message_id, std::move(row));
  return newest;
}

// Starts at column 1: column 0 holds the message id, which the caller reads for grouping.
Result<ChannelMessageAttachment> map_channel_attachment(const sqlite::Statement& row) {
  ChannelMessageAttachment out;
  out.id = TRY(row.checked_text(1));
  out.channel_message_id = TRY(row.checked_text(2));
  out.kind = TRY(row.checked_text(3));
  out.file_name = TRY(row.checked_text(4));
  out.mime_type = TRY(row.checked_text(5));
  out.size_bytes = row.column_optional_int(6);
  out.text_content = TRY(row.checked_text(7));
  out.status = TRY(row.checked_text(8));
  out.error = TRY(row.checked_text(9));
  out.created_at = TRY(row.checked_int(10));
  // Asks the file system at the time of loading. The path itself is not passed on, only whether it
  // names a file.
  out.can_save = file_available(TRY(row.checked_text(11)));
  return out;
}

}  // namespace

// The statements that load messages all select these five columns in this order. The extras stay
// at their defaults until attach_extras fills them.
Result<ChatMessage> map_message_row(const sqlite::Statement& row) {
  ChatMessage message;
  message.id = TRY(row.checked_text(0));
  message.session_id = TRY(row.checked_text(1));
  message.role = TRY(row.checked_text(2));
  message.content = TRY(row.checked_text(3));
  message.created_at = TRY(row.checked_int(4));
  return message;
}

// Expects thirteen columns, the last being the stored path, which is turned into can_open and not
// handed out.
Result<MessageAttachment> map_message_attachment(const sqlite::Statement& row) {
  MessageAttachment out;
  out.id = TRY(row.checked_text(0));
  out.message_id = row.column_optional_text(1);
  out.session_id = TRY(row.checked_text(2));
  out.source = TRY(row.checked_text(3));
  out.kind = TRY(row.checked_text(4));
  out.file_name = TRY(row.checked_text(5));
  out.mime_type = TRY(row.checked_text(6));
  out.size_bytes = row.column_optional_int(7);
  out.text_content = TRY(row.checked_text(8));
  out.status = TRY(row.checked_text(9));
  out.error = TRY(row.checked_text(10));
  out.created_at = TRY(row.checked_int(11));
  out.can_open = file_available(TRY(row.checked_text(12)));
  return out;
}

Status load_run_steps(const sqlite::Connection& connection, const std::string& session_id,
                      std::vector<ChatMessage>& messages) {
  // Read once for both passes, so stored and rebuilt steps are labelled in the same language.
  bool is_zh = i18n::ui_language_is_zh(connection);
  TRY(attach_stored_steps(connection, session_id, messages, is_zh));
  TRY(attach_rebuilt_steps(connection, session_id, messages, is_zh));
  return {};
}

// The steps of a single message, with the same order, filter and labels as attach_stored_steps.
// Nothing is rebuilt from tool-call records here: a message without stored steps gives an empty
// list.
Result<std::vector<MessageRunStep>> load_stored_steps(const sqlite::Connection& connection,
                                                      const std::string& session_id, const std::string& message_id,
                                                      bool is_zh) {
  auto stmt = TRY(connection.prepare(
      "SELECT message_id, id, phase, label, detail, status, skill_name, started_at, finished_at, latency_ms, "
      "sequence FROM message_run_steps WHERE session_id = ?1 AND message_id = ?2 "
      "ORDER BY sequence ASC, created_at ASC, rowid ASC"));
  TRY(stmt.bind_all(session_id, message_id));
  std::vector<MessageRunStep> steps;
  while (TRY(stmt.step())) {
    StoredStep row = TRY(map_stored_step(stmt));
    if (!is_done_step(row)) steps.push_back(localize_step(std::move(row), is_zh));
  }
  return steps;
}

Status load_channel_deliveries(const sqlite::Connection& connection, const std::string& session_id,
                               std::vector<ChatMessage>& messages) {
  // Decides only whether to query. Once one assistant message is listed, the ids of all messages
  // are passed, and an outbound record is attached whatever the role of its message.
  if (!any_message(messages, is_assistant)) return {};
  bool is_zh = i18n::ui_language_is_zh(connection);
  // The join leaves out records whose channel no longer exists, so their messages show no
  // delivery.
  auto found = TRY(read_rows<ChannelRow>(
      connection,
      "SELECT cm.message_id, cm.channel_id, c.channel_type, c.name, cm.id, cm.status, cm.error, cm.created_at "
      "FROM channel_messages cm JOIN channels c ON c.id = cm.channel_id WHERE +cm.session_id = ?1 "
      "AND cm.direction = 'outbound' AND " LISTED("cm.message_id") " ORDER BY cm.created_at DESC, cm.rowid DESC",
      session_id, listed_ids(messages, [](const ChatMessage&) { return true; }), map_channel_row));
  auto newest = newest_per_message(std::move(found));
  for (auto& message : messages) {
    auto row = newest.find(message.id);
    if (row == newest.end()) continue;
    const auto& r = row->second;
    // A NULL status or error becomes an empty text here, whereas load_channel_senders passes a
    // NULL sender id or name on as absent.
    message.channel_delivery =
        ChannelDelivery{r.channel_id, r.channel_type, channel_display_name(r.channel_type, r.channel_stored_name, is_zh),
                        r.channel_message_id, r.first.value_or(""), r.second.value_or(""), r.created_at};
  }
  return {};
}

// The counterpart of load_channel_deliveries for inbound records, limited to user messages both in
// the ids it asks for and in the loop.
Status load_channel_senders(const sqlite::Connection& connection, const std::string& session_id,
                            std::vector<ChatMessage>& messages) {
  if (!any_message(messages, is_user)) return {};
  bool is_zh = i18n::ui_language_is_zh(connection);
  auto found = TRY(read_rows<ChannelRow>(
      connection,
      "SELECT cm.message_id, cm.channel_id, c.channel_type, c.name, cm.id, cm.sender_id, cm.sender_name, "
      "cm.created_at FROM channel_messages cm JOIN channels c ON c.id = cm.channel_id WHERE +cm.session_id = ?1 "
      "AND cm.direction = 'inbound' AND " LISTED("cm.message_id") " ORDER BY cm.created_at DESC, cm.rowid DESC",
      session_id, listed_ids(messages, is_user), map_channel_row));
  auto newest = newest_per_message(std::move(found));
  for (auto& message : messages) {
    if (!is_user(message)) continue;
    auto row = newest.find(message.id);
    if (row == newest.end()) continue;
    const auto& r = row->second;
    message.channel_sender =
        ChannelSender{r.channel_id, r.channel_type, channel_display_name(r.channel_type, r.channel_stored_name, is_zh),
                      r.channel_message_id, r.first, r.second, r.created_at};
  }
  return {};
}

Status load_channel_attachments(const sqlite::Connection& connection, const std::string& session_id,
                                std::vector<ChatMessage>& messages) {
  // With no user message listed there is nothing to attach to, so the join of two tables is
  // spared.
  if (!any_message(messages, is_user)) return {};
  using Keyed = std::pair<std::string, ChannelMessageAttachment>;
  // Each attachment travels with its message id, because the attachment type is filled only with
  // the id of the channel record.
  auto found = TRY(read_rows<Keyed>(
      connection,
      "SELECT cm.message_id, cma.id, cma.channel_message_id, cma.kind, cma.file_name, cma.mime_type, "
      "cma.size_bytes, cma.text_content, cma.status, cma.error, cma.created_at, cma.local_path "
      "FROM channel_message_attachments cma JOIN channel_messages cm ON cm.id = cma.channel_message_id "
      "WHERE +cm.session_id = ?1 AND cm.direction = 'inbound' AND " LISTED("cm.message_id") " "
      "ORDER BY cma.created_at ASC, cma.rowid ASC",
      session_id, listed_ids(messages, is_user), [](const sqlite::Statement& row) -> Result<Keyed> {
        std::string message_id = TRY(row.checked_text(0));
        return Keyed{std::move(message_id), TRY(map_channel_attachment(row))};
      }));
  std::unordered_map<std::string, std::vector<ChannelMessageAttachment>> groups;
  // Gathers the attachments of every inbound record of the message, oldest first, not only those
  // of the newest record that load_channel_senders picks.
  for (auto& [message_id, attachment] : found) groups[message_id].push_back(std::move(attachment));
  for (auto& message : messages) {
    if (!is_user(message)) continue;
    // Only a message that has a group is written to; the others keep the attachments they came
    // with.
    if (auto group = groups.extract(message.id); !group.empty()) message.channel_attachments = std::move(group.mapped());
  }
  return {};
}

Status load_message_attachments(const sqlite::Connection& connection, const std::string& session_id,
                                std::vector<ChatMessage>& messages) {
  if (!any_message(messages, is_user)) return {};
  auto found = TRY(read_rows<MessageAttachment>(
      connection,
      "SELECT id, message_id, session_id, source, kind, file_name, mime_type, size_bytes, text_content, status, "
      "error, created_at, local_path FROM message_attachments WHERE session_id = ?1 AND " LISTED("message_id") " "
      "ORDER BY created_at ASC, rowid ASC",
      session_id, listed_ids(messages, is_user), map_message_attachment));
  std::unordered_map<std::string, std::vector<MessageAttachment>> groups;
  // The optional holds a value here: the statement's IN filter is not satisfied by a NULL
  // message_id, so no such row is returned.
  for (auto& attachment : found) groups[*attachment.message_id].push_back(std::move(attachment));
  for (auto& message : messages) {
    if (!is_user(message)) continue;
    if (auto group = groups.extract(message.id); !group.empty()) message.attachments = std::move(group.mapped());
  }
  return {};
}

// Stops at the first loader that fails, which can leave the list partly filled;
// load_session_messages then returns the error instead of the list.
Status attach_extras(const sqlite::Connection& connection, const std::string& session_id,
                     std::vector<ChatMessage>& messages) {
  TRY(load_run_steps(connection, session_id, messages));
  TRY(load_channel_deliveries(connection, session_id, messages));
  TRY(load_channel_senders(connection, session_id, messages));
  TRY(load_channel_attachments(connection, session_id, messages));
  TRY(load_message_attachments(connection, session_id, messages));
  return {};
}

#undef LISTED

// Reads the whole session without a limit, oldest first, with rowid settling equal times. An
// unknown session gives an empty list, not an error.
Result<std::vector<ChatMessage>> load_session_messages(const sqlite::Connection& connection,
                                                       const std::string& session_id) {
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at ASC, rowid ASC"));
  TRY(stmt.bind(1, session_id));
  std::vector<ChatMessage> messages;
  while (TRY(stmt.step())) messages.push_back(TRY(map_message_row(stmt)));
  TRY(attach_extras(connection, session_id, messages));
  return messages;
}

namespace {

// The messages of the session ordered no later than the message ?2: the
// bound every read of a request's history shares.
#define THROUGH_MESSAGE                                                                                  \
  " FROM messages m, (SELECT created_at AS at, rowid AS stored FROM messages WHERE id = ?2 AND session_id = ?1) " \
  "last WHERE m.session_id = ?1 AND (m.created_at < last.at OR (m.created_at = last.at AND m.rowid <= last.stored))"

}  // namespace

// The inner query takes the newest `limit` messages up to through_id, the outer one turns them
// oldest first: of messages 1 to 5, through 4 with limit 2, it picks 4 and 3 and returns 3, 4.
// When through_id is not in the session, the bound has no row to join and the list is empty.
Result<std::vector<ChatMessage>> load_recent_messages(const sqlite::Connection& connection,
                                                      const std::string& session_id, const std::string& through_id,
                                                      int64_t limit) {
  // rowid is carried out as "stored" because the outer query needs it to order messages of the
  // same time.
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM (SELECT m.id, m.session_id, m.role, m.content, "
      "m.created_at, m.rowid AS stored" THROUGH_MESSAGE " ORDER BY m.created_at DESC, m.rowid DESC LIMIT ?3) "
      "ORDER BY created_at ASC, stored ASC"));
  TRY(stmt.bind_all(session_id, through_id, limit));
  std::vector<ChatMessage> messages;
  while (TRY(stmt.step())) messages.push_back(TRY(map_message_row(stmt)));
  return messages;
}

// Takes both figures in one pass over the same messages. SUM over no rows is NULL, which COALESCE
// turns into 0, so an unknown through_id measures as 0 and 0. length counts characters of a text,
// not bytes.
Result<SessionSize> measure_session(const sqlite::Connection& connection, const std::string& session_id,
                                    const std::string& through_id) {
  return connection.query_row(
      "SELECT COUNT(*), COALESCE(SUM(length(m.content)), 0)" THROUGH_MESSAGE,
      [](const sqlite::Statement& s) { return SessionSize{s.column_int(0), s.column_int(1)}; }, session_id,
      through_id);
}

// Gives the same count as measure_session without summing the lengths of the contents.
Result<int64_t> count_session_messages(const sqlite::Connection& connection, const std::string& session_id,
                                       const std::string& through_id) {
  return connection.query_int("SELECT COUNT(*)" THROUGH_MESSAGE, session_id, through_id);
}

#undef THROUGH_MESSAGE

// Strictly earlier, like the bound of load_message_page, so the oldest created_at of a page can be
// passed to learn whether another page precedes it.
Result<bool> has_messages_before(const sqlite::Connection& connection, const std::string& session_id,
                                 int64_t created_at) {
  int64_t exists = TRY(connection.query_int(
      "SELECT EXISTS( SELECT 1 FROM messages WHERE session_id = ?1 AND created_at < ?2 LIMIT 1 )", session_id,
      created_at));
  return exists != 0;
}

// The limit sets the oldest time, not the exact number: all messages of that time are included.
// For times 10, 20, 20, 30 and limit 2, the newest two reach back to 20 and the page holds three
// messages. Cut at two, the next page, before 20, would miss the other one.
Result<std::vector<ChatMessage>> load_message_page(const sqlite::Connection& connection,
                                                   const std::string& session_id,
                                                   std::optional<int64_t> before_created_at, int64_t limit) {
  // When nothing lies before the given time, MIN is NULL, the comparison with it is not true for
  // any row, and the page is empty.
  auto stmt = TRY(connection.prepare(
      "SELECT id, session_id, role, content, created_at FROM messages "
      "WHERE session_id = ?1 AND (?2 IS NULL OR created_at < ?2) AND created_at >= ("
      "SELECT MIN(created_at) FROM (SELECT created_at FROM messages WHERE session_id = ?1 "
      "AND (?2 IS NULL OR created_at < ?2) ORDER BY created_at DESC LIMIT ?3)) "
      "ORDER BY created_at ASC, rowid ASC"));
  // An absent before_created_at has to arrive as NULL, which the statement reads as "no upper
  // bound" and so gives the newest page.
  TRY(stmt.bind_all(session_id, before_created_at, limit));
  std::vector<ChatMessage> page;
  while (TRY(stmt.step())) page.push_back(TRY(map_message_row(stmt)));
  return page;
}

Result<json> list_messages(AppState& state, const std::string& session_id) {
  std::vector<ChatMessage> messages;
  {
    // The guard lives only in this block, so the shared connection is free again before a long
    // list is turned into JSON.
    auto db = TRY(state.db.lock());
    messages = TRY(load_session_messages(*db, session_id));
  }
  return messages_to_json_array(messages);
}

}  // namespace history
