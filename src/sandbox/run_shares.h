// What a confined run may take of the budgets the kernel keeps per user,
// not per process, and that every program of the user's session draws on:
// descriptors sent over Unix sockets and not yet received, inotify
// instances and watches. A run that took a whole budget would make the
// user's other programs fail (a window's messages to its compositor, an
// editor's file watching), and a channel stranger could do it again at
// every message. Each run gets a small share:
//
//   - descriptors in flight: the kernel counts them per user and refuses a
//     sender once the user's count passes the sender's own open-file limit.
//     A run's processes get a limit well below what the program inherited
//     (and what the user's other programs have), soft and hard, so a run's
//     descriptors in flight stop far short of the point where anyone
//     else's are refused. The run's own start sends its descriptors before
//     the limit is laid on, so another run still starts. Processes sending
//     at the very same moment each pass the kernel's check once; the run's
//     supervisor asks the user's count at each count (InFlight) and ends
//     the run past kInFlightAlarm.
//   - pipes: the user's pipe budget gives every new pipe of the user 8 KiB
//     once spent; a run's pipes never grow past 64 KiB (the filter) and its
//     supervisor ends a run holding more than a quarter of the budget
//     (confinement::kMaxRunPipes descriptors).
//   - inotify: in the run's own user namespace its own limits, which the
//     kernel checks at every level up to the user's (a run stops at its
//     share, the user keeps the rest); without namespaces the run's
//     supervisor answers each call that makes an instance or a watch and
//     refuses those past the run's share, as the kernel refuses the user's.
//
// Budgets only the whole machine has (asynchronous I/O contexts) are not
// given to runs at all (filter_groups.cpp). Epoll watches have no share of
// their own in any kernel; the memory they take is watched with the rest of
// what a run holds in the kernel (run_supervisor.h).
#pragma once

#include <linux/seccomp.h>

#include <cstddef>
#include <cstdint>

namespace run_shares {

/// The open-file limit of a run's processes: a quarter of what the user's
/// other programs have, taken as the soft limit this program inherited but
/// never more than a login's usual kUsualOpenFiles (the service manager's
/// default for sessions and services), no less than kMinOpenFiles. With
/// 1024, 256: as much as programs get by default on other systems, and
/// what Node, Python, compilers and bundlers run in; with one message
/// carrying up to 253 descriptors past the check, the user's count stays
/// below half of everyone else's limit. Processes of a run sending at the
/// very same moment can each pass the check once (see DESIGN.md).
inline constexpr uint64_t kUsualOpenFiles = 1024;
inline constexpr uint64_t kMinOpenFiles = 64;
inline constexpr uint64_t kMaxOpenFiles = kUsualOpenFiles / 4;
/// Descriptors in flight the user's count may reach while a run lasts
/// before its supervisor ends it: past the most a run's processes reach one
/// at a time (their limit and one message of 253), well short of the 1,024
/// the user's other programs send against.
inline constexpr uint64_t kInFlightAlarm = kUsualOpenFiles * 5 / 8;
/// inotify instances a run may hold at once (users usually get 128).
inline constexpr uint32_t kInotifyInstances = 16;
/// The share of the user's inotify watches a run may hold: one in eight.
inline constexpr uint32_t kInotifyWatchesDivisor = 8;

/// One run's shares, found by the program before the run starts (reading
/// them needs the heap; the run's processes only use them).
struct Shares {
  uint64_t open_files = 0;
  uint32_t inotify_instances = 0;
  uint32_t inotify_watches = 0;
};

/// The shares of runs started from now on. The program's own open-file
/// limit is read once, at its start, before anything could raise it.
Shares for_runs();

/// Lays `shares` on the user namespace the calling process has just made
/// (it holds every capability there, and nothing above): the kernel then
/// refuses the namespace's processes past them, whatever the user's own
/// limits are. TCP buffers in the network namespace made with it grow to 1
/// MiB at most, the proxy's ends of the run's connections included. For a
/// fresh fork: system calls only. Answers 0, or the errno of a limit that
/// could not be written (a kernel without per-namespace limits has no such
/// file: ENOENT).
int limit_namespace(const Shares& shares) noexcept;

/// The system calls the supervisor answers for runs without a namespace of
/// their own. Fills `out` (room for `capacity`); how many there are.
size_t counted_calls(uint32_t* out, size_t capacity) noexcept;

/// Whether the user's descriptors in flight passed `most`, asked of the
/// kernel the only way it tells: by sending one descriptor over a socket
/// pair of the caller's own under an open-file limit of `most` for that
/// moment (the kernel refuses a sender once the user's count is past its
/// limit). Processes of a run sending at the very same moment each pass the
/// kernel's check once, so a run's count can pass its share; its supervisor
/// asks this at each count and ends a run once it has. It cannot tell whose
/// descriptors they are: another program's count that high ends the run
/// too, on the safe side. For the supervisor, which keeps no capability
/// (one would exempt it). Used after fork: system calls only.
class InFlight {
 public:
  /// Makes the pair; false when it cannot (nothing is asked then).
  bool open() noexcept;
  ~InFlight();
  bool past(uint64_t most) noexcept;

 private:
  int pair_[2] = {-1, -1};
};

/// The supervisor's count of what a run without namespaces has made: each
/// inotify instance and watch is counted when it is asked for and never
/// given back (the supervisor cannot see an instance end, nor one handed
/// away over a socket), so the share is of what the run makes over its
/// whole life. Used after fork: nothing allocated.
class Counter {
 public:
  Counter() = default;
  explicit Counter(const Shares& shares) noexcept
      : instances_left_(shares.inotify_instances), watches_left_(shares.inotify_watches) {}

  /// Answers `notif`, waiting on `listener`, when it is one of
  /// counted_calls(): the call goes on while the run's share lasts, and is
  /// refused as the kernel refuses the user past its limit otherwise
  /// (EMFILE for an instance, ENOSPC for a watch). False for any other
  /// call, which is left unanswered.
  bool serve(int listener, const seccomp_notif& notif) noexcept;

 private:
  uint32_t instances_left_ = 0;
  uint32_t watches_left_ = 0;
};

}  // namespace run_shares
