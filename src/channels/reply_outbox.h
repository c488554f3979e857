// The replies channels owe to their platforms, on their way out. A turn keeps
// its outcome ("answered", turn_store.h) and hands its conversation to the
// conversation's reply line. Reply lines run on a pool of their platform's
// own (kReplySendWorkers threads each), apart from the pool that generates:
// a platform that answers slowly, or not at all, holds up only its own
// replies, never a generation or another platform's reply. The reply line
// sends the conversation's owed replies oldest first and records, just
// before the request that carries a reply leaves, that it may be out, so
// that a restart knows which reply may already have arrived:
//
//   answered -> (token) -> sending -> delivered
//                                  -> pending, due after retry_delay -> ...
//                                  -> failed
//   A failed try is tried again only where that cannot show the reply
//   twice (send_failure.h): on a platform that drops a repeat of our key
//   (drops_repeats) unless it refused the reply, elsewhere only when its
//   answer proves it did not take the reply (no connection, a busy or
//   limiting answer, a token request that failed). A refused reply, and one
//   that may have arrived on a platform without a key, is failed at once;
//   any other after kReplySendTries tries.
//   A start that finds a reply "sending" makes it "answered" again and
//   counts it: a platform with a key gets it again, any other has it failed
//   with the reason, since it may already have arrived.
//
// A failed send waits for its next try as data (TurnQueue::push_at), holding
// neither a worker nor any line: the conversation's next turns go on
// generating meanwhile. Its later replies wait behind it, so a
// conversation's replies still reach the user in the order its messages
// came; each waits at most for the pending reply's last try. The reply's
// outbound row reads "error" with the failure and the next try while it
// waits, "success" again once it is sent, and "error" with the reason when
// it is given up; the log says so at every failed try.
#pragma once

#include <chrono>
#include <cstddef>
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
/// Threads of each platform's reply pool.
inline constexpr size_t kReplySendWorkers = 4;

/// Replaces the two retry settings above (nullopt restores them); tests only.
void set_reply_retries_for_testing(std::optional<int64_t> tries, std::optional<std::chrono::milliseconds> first_delay);

/// The wait after `failed_tries` failed tries (1 or more) before the next.
std::chrono::milliseconds retry_delay(int64_t failed_tries);

/// Sends the conversation's owed replies that are due, on its reply line in
/// the pool of `delivery`'s platform; returns at once. Called when a turn
/// kept its outcome and at start; a call while the line already has a
/// sending of its replies queued adds nothing.
void send_owed_replies(const app::AppHandle& app, const Delivery& delivery, const std::string& channel_id,
                       const std::string& conversation);

/// For a message refused before anything was stored: the adapter's apology,
/// tried once (nothing of it is kept), behind the replies of the turns the
/// conversation had queued before it. A reply of theirs that waits for a
/// retry does not hold it back.
void queue_refusal(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation,
                   Delivery delivery, std::string error);

}  // namespace channels::runtime
