// The `channel_turns` rows: one per accepted channel message, written in the
// same transaction as its inbound row, before the platform is told the
// message arrived. The row holds what the turn needs to run (again, after a
// restart), where its reply goes, how often a start of the program ended
// while it ran, the outbound row once the reply is recorded, the outcome, and
// how far the reply's delivery got, so that a restart neither loses a reply
// nor sends one twice where the platform can tell a repeat.
//
//   state "queued" while any of this is under way, "done" at the end.
//   delivery_state:
//     received  -> the turn waits or runs; `attempts` counts the runs that a
//                  restart cut short, and one with kTurnStarts of them is
//                  answered as abandoned instead of run again
//     answered  -> the outcome is kept (outcome_json); its send is still to
//                  be made, or to be made again after a restart
//     sending   -> the request that carries it is out, or about to leave
//                  (send_attempts counts the tries); a start that finds it
//                  so counts a restart met while sending (send_crashes) and
//                  makes it "answered" again, to be sent again only where
//                  the platform drops a repeat
//     pending   -> a try failed in a way that proves the platform did not
//                  take it (or a platform that drops repeats may have it);
//                  the next try is due at next_send_at, delivery_error says
//                  why the last one failed
//     delivered -> the platform took it, or (delivery "caller") it was
//                  handed to whoever waits for it; state "done"
//     failed    -> no more tries (delivery_error says why): the last try
//                  failed too, the platform refused it, or it may already
//                  have arrived on a platform that cannot drop a repeat;
//                  state "done"
//
// Every function runs on a connection the caller holds locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace channels::runtime {

/// Where a turn's reply goes once it exists. "caller": to whoever waits for
/// it in this process (the personal-WeChat worker's request, the simulated
/// message), and after a restart only to a later duplicate of the message;
/// "feishu", "wechat_work", "salesmartly": sent to the platform by its
/// adapter with what `target` names (message, recipient, routing fields).
struct Delivery {
  std::string kind = "caller";
  json target = json::object();
};

struct StoredTurn {
  std::string inbound_id;
  std::string channel_id;
  std::string conversation;  // the trimmed external conversation id
  std::string content;       // the text the reply answers (the rules' cleaned text)
  std::string failure_label;
  Delivery delivery;
  int64_t attempts = 0;  // runs a restart cut short, as loaded at start
  std::optional<std::string> outbound_id;
  std::string delivery_state = "received";
};

/// A kept outcome on its way to the platform.
struct OwedReply {
  std::string inbound_id;
  std::string channel_id;
  std::string conversation;
  Delivery delivery;
  json outcome;  // as outcome_json holds it
  std::string delivery_state;  // "answered" or "pending"
  int64_t send_attempts = 0;
  int64_t send_crashes = 0;
  int64_t next_send_at = 0;  // ms; 0 when due at once
  std::string last_error;     // why the last try failed; empty when none did
};

/// Inserts a queued turn, created now.
Status insert_turn(const sqlite::Connection& connection, const StoredTurn& turn);

/// Counts one more run of the turn; answers the count after it. A run that
/// ends moves the turn past "received", so the count a later start reads is
/// the runs a restart cut short.
Result<int64_t> count_turn_start(const sqlite::Connection& connection, const std::string& inbound_id);

/// Links the turn to the outbound row its reply was recorded in.
Status set_turn_outbound(const sqlite::Connection& connection, const std::string& inbound_id,
                         const std::string& outbound_id);

/// Keeps the turn's outcome ({"result": the process result} or {"error":
/// the text it failed with}). With `handed_over` (delivery "caller": the
/// outcome goes to whoever waits, in this process) the turn is done;
/// otherwise it is "answered" and its reply is owed to the platform.
Status mark_turn_answered(const sqlite::Connection& connection, const std::string& inbound_id, const json& outcome,
                          bool handed_over);

/// The conversation's oldest reply still owed ("answered" or "pending"),
/// none when it owes nothing. A pending reply is answered even when it is
/// not due yet: the replies behind it wait for it.
Result<std::optional<OwedReply>> next_owed_reply(const sqlite::Connection& connection, const std::string& channel_id,
                                                 const std::string& conversation);

/// Marks the reply "sending" as its `tries`-th try, just before the request
/// that carries it leaves.
Status mark_turn_sending(const sqlite::Connection& connection, const std::string& inbound_id, int64_t tries);
/// The platform took the reply: done, "delivered".
Status mark_turn_delivered(const sqlite::Connection& connection, const std::string& inbound_id);
/// The `tries`-th try failed with `error` and may be made again; the next is
/// due at `due` (ms).
Status mark_turn_pending(const sqlite::Connection& connection, const std::string& inbound_id, int64_t tries,
                         int64_t due, const std::string& error);
/// No more tries: done, "failed" with `error`.
Status mark_turn_failed(const sqlite::Connection& connection, const std::string& inbound_id, const std::string& error);

/// At start, before anything is queued: every turn found "sending" had a
/// request out when the last run ended, and its fate is unknown. It counts a
/// restart met while sending and is "answered" again, to be sent again or
/// given up as the platform allows. Answers how many there were.
Result<int64_t> reclaim_interrupted_sends(const sqlite::Connection& connection);

/// Every turn not yet done, oldest first (arrival order within a
/// conversation): the ones still "received" and the ones whose reply is owed.
Result<std::vector<StoredTurn>> load_queued_turns(const sqlite::Connection& connection);

/// The outcome of a done turn; none while the turn is queued or when the
/// message has no turn (it was blocked, or arrived before turns were kept).
Result<std::optional<json>> load_turn_outcome(const sqlite::Connection& connection, const std::string& inbound_id);

/// Turns of the channel not done yet: waiting to run, running, or owing
/// their reply to the platform. Bounds what a channel may hold at once.
Result<int64_t> count_unfinished_turns(const sqlite::Connection& connection, const std::string& channel_id);

/// Queued turns of one conversation that arrived at or after `since` (ms):
/// messages accepted and not answered yet, which a cooldown counts as
/// answered ones.
Result<int64_t> count_queued_turns(const sqlite::Connection& connection, const std::string& channel_id,
                                   const std::string& conversation, int64_t since);

}  // namespace channels::runtime
