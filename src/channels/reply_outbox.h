// The replies channels owe to their platforms, on their way out. A turn keeps
// its outcome ("answered", turn_store.h) and hands its conversation to the
// conversation's reply line, a line of the channel pool of its own beside the
// line that generates. The reply line sends the conversation's owed replies
// oldest first and records every try before its request leaves, so that a
// restart knows which reply may already have arrived:
//
//   answered -> sending -> delivered
//                       -> pending, due after retry_delay -> sending ...
//                       -> failed, after kReplySendTries tries
//   a start that finds a reply "sending" makes it "answered" again and
//   counts it; a platform that cannot drop a repeat (drops_repeats) gets a
//   reply again after such a restart at most kResendsAfterCrash times, then
//   it is "failed" rather than sent a third time.
//
// A failed send waits for its next try as data (TurnQueue::push_at), holding
// neither a worker nor any line: the conversation's next turns go on
// generating meanwhile. Its later replies wait behind it, so a
// conversation's replies still reach the user in the order its messages
// came; each waits at most for the pending reply's last try. While a reply
// waits, its outbound row reads "pending" with the failure; after the last
// try "error" with the reason, and the log says so at every failed try.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "channels/turn_store.h"

namespace channels::runtime {

/// Tries one reply gets in all, the first included.
inline constexpr int64_t kReplySendTries = 5;
/// The wait before the second try; each later wait is twice the one before
/// (20 s, 40 s, 80 s, 160 s: the last try about five minutes after the first).
inline constexpr std::chrono::milliseconds kFirstRetryDelay{20000};
/// How often a reply whose request may have arrived is sent again to a
/// platform that cannot drop a repeat.
inline constexpr int64_t kResendsAfterCrash = 1;

/// Replaces the two retry settings above (nullopt restores them); tests only.
void set_reply_retries_for_testing(std::optional<int64_t> tries, std::optional<std::chrono::milliseconds> first_delay);

/// The wait after `failed_tries` failed tries (1 or more) before the next.
std::chrono::milliseconds retry_delay(int64_t failed_tries);

/// Sends the conversation's owed replies that are due, on its reply line;
/// returns at once. Called when a turn kept its outcome and at start.
void send_owed_replies(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation);

/// For a message refused before anything was stored: the adapter's apology,
/// tried once (nothing of it is kept), behind the replies of the turns the
/// conversation had queued before it. A reply of theirs that waits for a
/// retry does not hold it back.
void queue_refusal(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation,
                   Delivery delivery, std::string error);

}  // namespace channels::runtime
