// The inbound pipeline: the one routine that takes a channel message from
// the form an adapter (or the simulated message) hands over to a stored
// session turn with a generated reply, recorded at every step. It runs in
// two halves, so that a message is kept before anyone is told it arrived and
// a backlog waits as data, never as a parked thread:
//
//   intake, where the message arrives (before the platform is answered):
//     attachments handled -> text built -> arrival logged -> channel checked
//     -> duplicate? -> rules (rate and cooldown included) -> inbound row,
//     attachment rows and turn row in one transaction -> queued in the
//     conversation's line (TurnQueue)
//     -> blocked or duplicate: settled at once, nothing queued
//   turn, on the channel pool, one per conversation at a time:
//     agent, session, user message -> reply generated within its time limit
//     -> outbound row ("success" or "error") -> outcome kept ("answered")
//     -> handed to whoever waits, or to the conversation's reply line
//     (reply_outbox.h), which sends it to the platform -> next in line
//
// Turns left unfinished by the last run are taken up again at start
// (resume_turns): one still to be answered is queued again, and one found
// cut short by kTurnStarts restarts while it ran is answered as abandoned
// instead of being run again; a reply still owed goes to its reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "channels/message_input.h"
#include "channels/turn_store.h"
#include "platform/result.h"

struct AppState;

namespace channels::runtime {

/// Messages of one channel waiting for their reply, getting it, or waiting
/// for the platform to take it; beyond this the channel's platform is told
/// to send again later.
inline constexpr size_t kMaxPendingPerChannel = 1000;
/// Longest a channel reply may be generated; then it is stopped and
/// answered as failed. The personal-WeChat worker waits longer than this
/// for the program's answer (workers/wechat-personal-worker.mjs).
inline constexpr std::chrono::milliseconds kTurnTimeLimit{std::chrono::minutes(10)};
/// Runs a turn may have in all: the first and one more after a restart
/// that cut it short. Only runs that ended with the program count: a turn
/// that waited in its line while the program ended was never started.
inline constexpr int64_t kTurnStarts = 2;

/// Replaces the two limits above (nullopt restores them); tests only.
void set_turn_limits_for_testing(std::optional<size_t> max_pending, std::optional<std::chrono::milliseconds> time_limit);

/// Receives a turn's outcome once, on the channel pool.
using OutcomeWaiter = std::function<void(const Result<ChannelProcessResult>& outcome)>;

/// What the intake did with a message.
struct Intake {
  enum class Kind {
    Queued,     // kept and queued; its outcome comes when its turn ends
    Settled,    // blocked by a rule, or a duplicate: `result` says so
    Refused,    // cannot be taken in (empty, unknown or disabled channel,
                // unreadable rules): `error`; nothing was stored
    Busy,       // the channel's line is full: `error`; nothing was stored
    NotStored,  // storing failed (database fault, poisoned lock): `error`
  };
  Kind kind = Kind::Refused;
  std::string inbound_id;  // Queued: the new row; Settled: the row `result` names
  std::optional<ChannelProcessResult> result;
  bool duplicate = false;  // Settled because the external id was seen before
  std::string error;
};

/// The intake half, on the caller's thread: waits for attachment downloads
/// and the database, never for a reply. A queued message's turn delivers its
/// outcome as `delivery` says and then hands it to `waiter` (when given).
/// `failure_label` goes before the engine's error in the reply of a failed
/// generation ("<label>：<error>").
Intake take_in(const app::AppHandle& app, AppState& state, ChannelMessageInput message,
               const std::string& failure_label, Delivery delivery, OutcomeWaiter waiter = {});

/// Both halves for a caller that waits for the reply (the simulated message):
/// answers the outcome; fails with one text when the message cannot be taken
/// in or its turn fails before a reply is attempted (no agent, a database
/// fault). Never call it from the channel pool: it waits for a turn there.
Result<ChannelProcessResult> process_inbound_message(const app::AppHandle& app, AppState& state,
                                                     ChannelMessageInput message, const std::string& failure_label);

/// For a duplicate of an accepted message: when the original's turn is still
/// queued or running, `waiter` gets its outcome when it ends (true).
/// Otherwise false and nothing is kept.
bool await_turn(const std::string& inbound_id, OutcomeWaiter waiter);

/// The outcome a done turn ended with; none while it is not done, when the
/// message has no turn, or when it cannot be read.
std::optional<Result<ChannelProcessResult>> stored_outcome(AppState& state, const std::string& inbound_id);

/// Takes up every turn the last run left unfinished: a reply whose send was
/// cut short is owed again (reclaim_interrupted_sends), turns still to be
/// answered are queued, oldest first, each in its conversation's line, and
/// every conversation owed a reply has its reply line started. Called once
/// at start, before the webhook server takes requests, so older messages of
/// a conversation go first.
void resume_turns(const app::AppHandle& app);

}  // namespace channels::runtime
