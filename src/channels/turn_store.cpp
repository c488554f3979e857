// The channel_turns rows.
#include "channels/turn_store.h"

#include "platform/clock.h"
#include "platform/sqlite.h"

namespace channels::runtime {

namespace {

// insert_turn writes this object and read_delivery reads it back, so the key names "kind" and
// "target" must stay the same in both. Rows already stored under other names would fall back to
// the defaults.
json delivery_json(const Delivery& delivery) { return json{{"kind", delivery.kind}, {"target", delivery.target}}; }

/// A stored delivery; a row that cannot be read (edited by hand, cut short)
/// falls back to "caller", which sends nothing anywhere.
Delivery read_delivery(const std::string& text) {
  // Starts from the defaults of Delivery, and a field replaces its default when it is present with
  // the right type. So {"kind":"feishu","target":5} gives kind "feishu" with an empty target,
  // while text that is no JSON object gives "caller".
  Delivery delivery;
  auto parsed = jsonx::parse(text);
  if (!parsed.ok() || !parsed->is_object()) return delivery;
  auto kind = parsed->find("kind");
  if (kind != parsed->end() && kind->is_string()) delivery.kind = kind->get<std::string>();
  auto target = parsed->find("target");
  if (target != parsed->end() && target->is_object()) delivery.target = *target;
  return delivery;
}

}  // namespace

// Binds the descriptive fields and the delivery, but not `attempts`, `outbound_id` or
// `delivery_state` of `turn`: a new row starts with 0 attempts whatever the struct holds, and the
// unnamed columns take what the table gives them.
Status insert_turn(const sqlite::Connection& connection, const StoredTurn& turn) {
  // Read once and bound as ?7 for both created_at and updated_at, so a new row has the two equal.
  // created_at is not written again here, since the queries below order by it.
  const int64_t now = util::now_ms();
  TRY(connection.execute(
      "INSERT INTO channel_turns (inbound_message_id, channel_id, external_conversation_id, content, failure_label, "
      "delivery_json, state, attempts, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'queued', 0, ?7, ?7)",
      turn.inbound_id, turn.channel_id, turn.conversation, turn.content, turn.failure_label,
      jsonx::dump(delivery_json(turn.delivery)), now));
  return {};
}

// Adds one and then reads the count back in a second statement. The caller's lock on the
// connection keeps another count from slipping in between, so the first run gets 1 and a run after
// one restart gets 2.
Result<int64_t> count_turn_start(const sqlite::Connection& connection, const std::string& inbound_id) {
  TRY(connection.execute("UPDATE channel_turns SET attempts = attempts + 1, updated_at = ?2 WHERE inbound_message_id = ?1",
                         inbound_id, util::now_ms()));
  return connection.query_int("SELECT attempts FROM channel_turns WHERE inbound_message_id = ?1", inbound_id);
}

// Leaves state and delivery_state alone: a recorded reply is not yet an answered turn. That step
// is made by mark_turn_answered.
Status set_turn_outbound(const sqlite::Connection& connection, const std::string& inbound_id,
                         const std::string& outbound_id) {
  TRY(connection.execute(
      "UPDATE channel_turns SET outbound_message_id = ?2, updated_at = ?3 WHERE inbound_message_id = ?1", inbound_id,
      outbound_id, util::now_ms()));
  return {};
}

// The placeholders are numbered by argument, not by their place in the SQL: ?2 is the outcome, ?3
// the state and ?4 the delivery state. Handed over gives "done"/"delivered"; otherwise the row
// becomes "queued"/"answered", the pair next_owed_reply looks for.
Status mark_turn_answered(const sqlite::Connection& connection, const std::string& inbound_id, const json& outcome,
                          bool handed_over) {
  TRY(connection.execute(
      "UPDATE channel_turns SET state = ?3, delivery_state = ?4, outcome_json = ?2, updated_at = ?5 WHERE "
      "inbound_message_id = ?1",
      inbound_id, jsonx::dump(outcome), handed_over ? "done" : "queued", handed_over ? "delivered" : "answered",
      util::now_ms()));
  return {};
}

// A row in "sending" is passed over, so a caller that asks again before settling the try with
// delivered, pending or failed gets the reply behind it. Turns still "received" are passed over
// too.
Result<std::optional<OwedReply>> next_owed_reply(const sqlite::Connection& connection, const std::string& channel_id,
                                                 const std::string& conversation) {
  // rowid breaks the tie between turns created in the same millisecond, so the choice stays the
  // same from one call to the next.
  return connection.query_optional(
      "SELECT inbound_message_id, delivery_json, outcome_json, delivery_state, send_attempts, send_crashes, "
      "next_send_at, delivery_error FROM channel_turns WHERE channel_id = ?1 AND external_conversation_id = ?2 AND "
      "state = 'queued' AND delivery_state IN ('answered', 'pending') ORDER BY created_at, rowid LIMIT 1",
      [&](const sqlite::Statement& row) {
        OwedReply owed;
        owed.inbound_id = row.column_text(0);
        owed.channel_id = channel_id;
        owed.conversation = conversation;
        owed.delivery = read_delivery(row.column_text(1));
        auto outcome = jsonx::parse(row.column_text(2));
        // An outcome that cannot be read becomes an empty object instead of an error, so the row
        // still comes out and the caller can settle it. Returning an error here would hold up the
        // replies behind it.
        owed.outcome = outcome.ok() && outcome->is_object() ? outcome.take_value() : json::object();
        owed.delivery_state = row.column_text(3);
        owed.send_attempts = row.column_int(4);
        owed.send_crashes = row.column_int(5);
        owed.next_send_at = row.column_int(6);
        owed.last_error = row.column_text(7);
        return owed;
      },
      channel_id, conversation);
}

// Stores the number of the try as given instead of adding one, so the caller works it out from
// send_attempts. state stays "queued", which lets reclaim_interrupted_sends find the row if the
// program ends during the request.
Status mark_turn_sending(const sqlite::Connection& connection, const std::string& inbound_id, int64_t tries) {
  TRY(connection.execute(
      "UPDATE channel_turns SET delivery_state = 'sending', send_attempts = ?2, updated_at = ?3 WHERE "
      "inbound_message_id = ?1",
      inbound_id, tries, util::now_ms()));
  return {};
}

// Setting "done" takes the row out of the owed replies and the unfinished count. The error of an
// earlier failed try is cleared, while send_attempts keeps how many tries it took.
Status mark_turn_delivered(const sqlite::Connection& connection, const std::string& inbound_id) {
  TRY(connection.execute(
      "UPDATE channel_turns SET state = 'done', delivery_state = 'delivered', delivery_error = '', updated_at = ?2 "
      "WHERE inbound_message_id = ?1",
      inbound_id, util::now_ms()));
  return {};
}

// state stays "queued", so next_owed_reply finds the row again, with `due` in next_send_at. The
// query does not compare that time with the clock; waiting for it is up to the caller.
Status mark_turn_pending(const sqlite::Connection& connection, const std::string& inbound_id, int64_t tries,
                         int64_t due, const std::string& error) {
  TRY(connection.execute(
      "UPDATE channel_turns SET delivery_state = 'pending', send_attempts = ?2, next_send_at = ?3, delivery_error = ?4, "
      "updated_at = ?5 WHERE inbound_message_id = ?1",
      inbound_id, tries, due, error, util::now_ms()));
  return {};
}

// outcome_json is kept, so load_turn_outcome still answers a turn whose delivery failed.
Status mark_turn_failed(const sqlite::Connection& connection, const std::string& inbound_id, const std::string& error) {
  TRY(connection.execute(
      "UPDATE channel_turns SET state = 'done', delivery_state = 'failed', delivery_error = ?2, updated_at = ?3 "
      "WHERE inbound_message_id = ?1",
      inbound_id, error, util::now_ms()));
  return {};
}

// Must run before this run sends its first reply: the query cannot tell a request cut short by a
// restart from one that is out now. send_attempts is kept; a row with 1 try and 0 crashes comes
// out with 1 and 1.
Result<int64_t> reclaim_interrupted_sends(const sqlite::Connection& connection) {
  return connection.execute(
      "UPDATE channel_turns SET delivery_state = 'answered', send_crashes = send_crashes + 1, updated_at = ?1 "
      "WHERE state = 'queued' AND delivery_state = 'sending'",
      util::now_ms());
}

// Filters on state alone, so replies that are answered or pending come along with turns still to
// run, and the caller tells them apart by delivery_state. The column numbers below follow the
// order of the SELECT list.
Result<std::vector<StoredTurn>> load_queued_turns(const sqlite::Connection& connection) {
  return connection.query_all(
      "SELECT inbound_message_id, channel_id, external_conversation_id, content, failure_label, delivery_json, "
      "attempts, outbound_message_id, delivery_state FROM channel_turns WHERE state = 'queued' ORDER BY created_at, "
      "rowid",
      [](const sqlite::Statement& row) {
        StoredTurn turn;
        turn.inbound_id = row.column_text(0);
        turn.channel_id = row.column_text(1);
        turn.conversation = row.column_text(2);
        turn.content = row.column_text(3);
        turn.failure_label = row.column_text(4);
        turn.delivery = read_delivery(row.column_text(5));
        turn.attempts = row.column_int(6);
        // Empty until set_turn_outbound has linked a row, which shows whether an earlier run had
        // already recorded its reply.
        turn.outbound_id = row.column_optional_text(7);
        turn.delivery_state = row.column_text(8);
        return turn;
      });
}

// An outcome can be stored while its reply is still owed; the filter on "done" holds it back until
// the delivery has ended, whether delivered or failed.
Result<std::optional<json>> load_turn_outcome(const sqlite::Connection& connection, const std::string& inbound_id) {
  auto stored = TRY(connection.query_optional(
      "SELECT outcome_json FROM channel_turns WHERE inbound_message_id = ?1 AND state = 'done'",
      [](const sqlite::Statement& row) { return row.column_text(0); }, inbound_id));
  if (!stored) return std::optional<json>();
  auto parsed = jsonx::parse(*stored);
  // An unreadable outcome answers none instead of an error, so the caller sees it just like a
  // message without a turn.
  if (!parsed.ok() || !parsed->is_object()) return std::optional<json>();
  return std::optional<json>(parsed.take_value());
}

// Replies being sent or waiting for a retry count as well, since state leaves "queued" when the
// turn is delivered, failed or handed over.
Result<int64_t> count_unfinished_turns(const sqlite::Connection& connection, const std::string& channel_id) {
  // "+channel_id" keeps the planner on the state index: the queued rows are
  // few, the channel's done ones many.
  return connection.query_int("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued' AND +channel_id = ?1",
                              channel_id);
}

// The bound is inclusive: with `since` 1000, a turn created at 1000 counts and one created at 999
// does not.
Result<int64_t> count_queued_turns(const sqlite::Connection& connection, const std::string& channel_id,
                                   const std::string& conversation, int64_t since) {
  return connection.query_int(
      "SELECT COUNT(*) FROM channel_turns WHERE channel_id = ?1 AND external_conversation_id = ?2 AND state = "
      "'queued' AND created_at >= ?3",
      channel_id, conversation, since);
}

}  // namespace channels::runtime
