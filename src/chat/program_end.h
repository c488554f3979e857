// Replies the program's end cuts short. On the way out (the window closed,
// SIGTERM) every running reply is stopped the way "cancel" stops it; its run
// then stores the text the user has already seen, marked incomplete, and
// closes its workflow run, instead of losing the text and leaving the run
// "running" until the next start repairs it. A reply that starts after that
// starts stopped. The wait is bounded: a run that has not ended by then
// (a slow provider, a tool that does not stop) is left to that repair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "app/generation_registry.h"

namespace chat::program_end {

/// How long the way out waits for cut replies to be stored, counted from the
/// moment they were stopped. It runs beside the children's stop grace
/// (child_groups::kStopGrace) and is as long, so it adds nothing to an end
/// that waits for a child anyway.
inline constexpr std::chrono::milliseconds kReplyStoreWait{1500};

/// One running reply, for the length of its run (made once it is
/// registered). A reply made after stop_replies is stopped at once.
class RunningReply {
 public:
  explicit RunningReply(CancellationHandle token);
  ~RunningReply();
  RunningReply(const RunningReply&) = delete;
  RunningReply& operator=(const RunningReply&) = delete;

  /// Whether the program's end stopped this reply.
  bool cut() const { return cut_.load(); }

 private:
  friend void stop_replies();
  CancellationHandle token_;
  std::atomic<bool> cut_{false};
};

/// Stops every running reply (its token cancelled) and every later one as
/// it starts; returns at once.
void stop_replies();

/// Whether the program's end has begun (stop_replies was called). Work that
/// would start a reply now leaves it for the next start instead.
bool ending();

/// Waits until every running reply has ended or `deadline` has passed;
/// answers how many still run.
size_t wait_for_replies(std::chrono::steady_clock::time_point deadline);

/// Tests: replies start unstopped again.
void resume_for_testing();

}  // namespace chat::program_end
