// The registry of the program's live child process groups, so that the
// program's end reaches every child it started, whoever started it: MCP
// servers, tools, converters, the recogniser, the browser worker and the
// channel workers. `process::Child::start` records each child's group (the
// child leads it) and its reaping forgets it; a group whose leader was reaped
// while members of it still run stays recorded until it is empty.
//
// stop_all is the way out: new launches are refused from then on, launches
// already past their check are waited for, and every recorded group gets
// SIGTERM (so a worker's own shutdown runs), a grace, then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/result.h"

namespace child_groups {

/// How long the groups get between SIGTERM and SIGKILL at the program's end.
inline constexpr std::chrono::milliseconds kStopGrace{1500};
/// How often stop_all looks whether the groups have ended.
inline constexpr std::chrono::milliseconds kStopPoll{20};

/// The error of a launch asked for once stop_all began.
inline constexpr const char* kEndingText = "the program is ending";

/// One launch in progress: while it lives, stop_all waits for it, so the
/// child it starts is either recorded before the stop looks or never
/// started. Move-only.
class Launch {
 public:
  /// Fails with kEndingText once stop_all began.
  static Result<Launch> begin();
  Launch(Launch&& other) noexcept;
  Launch& operator=(Launch&&) = delete;
  Launch(const Launch&) = delete;
  ~Launch();

  /// Records the group the started child leads (its process id).
  void record(pid_t group);

 private:
  Launch() = default;
  bool held_ = false;
};

/// The child leading `group` was reaped: the group is forgotten once none of
/// its members runs any more.
void reaped(pid_t group);

/// The group is no longer the program's to stop (a child handed over to the
/// desktop, such as the opener's).
void forget(pid_t group);

/// The groups recorded now (for tests and the end's report).
std::vector<pid_t> recorded();

/// Whether a process of `group` still runs (zombies do not count).
bool has_live_member(pid_t group);

struct StopReport {
  size_t groups = 0;  // groups that had a live member when the stop began
  size_t killed = 0;  // of them, groups still alive after the grace
};

/// Refuses every later launch, waits for launches in progress, sends SIGTERM
/// to every recorded group with a live member, waits up to `grace` for them
/// to end and sends SIGKILL to those that did not. Safe to call once per
/// process (later calls only repeat the stop for groups recorded since).
StopReport stop_all(std::chrono::milliseconds grace = kStopGrace);

}  // namespace child_groups
