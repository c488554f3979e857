// The namespaces of one confined run, made by the run's supervisor for
// itself and everything it starts (run_supervisor.h): a user namespace
// mapping the user to itself, a PID namespace (the supervisor's next child
// is its process 1), an IPC, a UTS and a network namespace. Unprivileged
// users get them where the kernel allows it (most distributions do; some
// refuse them by a setting or a security module, and a chroot always does),
// so whether they can be made is asked once, by a process that tries.
//
// Everything here but `probe` runs after fork in a copy of a threaded
// program: system calls only, nothing allocated.
#pragma once

#include <cstdint>
#include <string>

namespace run_namespaces {

/// What enter() did last or failed at, for the one line that says why a
/// machine gives no namespaces.
enum class Step { None, Unshare, Setgroups, UidMap, GidMap, Loopback, Root };

/// Moves the calling process into new user, PID, IPC, UTS and network
/// namespaces, its user and group mapped to themselves (so files and
/// programs see the same owner as outside), and with `loopback` brings the
/// new network namespace's loopback interface up. The caller's next child
/// is process 1 of the new PID namespace. Only for a single-threaded
/// process (a fresh fork). Answers 0, or the errno of `*failed`.
int enter(bool loopback, Step* failed) noexcept;

/// What `step` was doing, in words, for a failure's text.
const char* step_name(Step step);

/// A TCP socket listening at 127.0.0.1:`port` in the caller's network
/// namespace (close-on-exec); minus the errno when it cannot be made.
int listen_on_loopback(uint16_t port) noexcept;

/// Whether this program's processes can make a run's namespaces: the first
/// call forks a process that tries (namespaces, maps, loopback, a process
/// 1 that builds an empty root of the run's own), later calls answer what
/// it found. A probe that could not tell (its process ended from outside,
/// or memory, processes or the user's count of namespaces ran short for
/// the moment) is made again at a call 2 s or more later. `missing` says
/// why not.
struct Probe {
  bool available = false;
  std::string missing;
};
Probe probe();

/// The next probe's process ends by `signal` before it tries anything.
void end_next_probe_for_testing(int signal);

}  // namespace run_namespaces
