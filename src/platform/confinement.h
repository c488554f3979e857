// Kernel confinement for children that run what a model or a downloaded
// package chose (the restricted shell's programs, script skills). Argument
// checks decide what we start; this decides what the started program can
// reach, whatever its arguments turn out to mean:
//
//   - files: Landlock. Everything the kernel's ABI can name is denied unless
//     a rule grants it: read and execute beneath the system folders programs
//     need (/usr, /etc, /lib*, /opt, /proc, a few devices) and the caller's
//     readable folders; read, write, create and remove beneath the caller's
//     writable folders. A readable folder that holds a closed one (the data
//     folder) is left out rather than opened with it.
//   - no new privileges (set-user-id programs run without them), and on
//     kernels that know scopes, no signals or abstract sockets to anything
//     outside the confinement.
//   - a small system-call filter for what Landlock does not cover: Unix
//     sockets (the session bus and the display server would run anything
//     unconfined on the child's behalf), io_uring (it would bypass the
//     filter), and on kernels before Landlock ABI 3 truncate(2) by path.
//
// The restriction is laid on a short-lived thread that then starts the
// child: Landlock, no-new-privileges and the filter belong to a thread and
// are inherited by what it spawns, so the program itself stays free.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/result.h"

namespace confinement {

/// The oldest Landlock ABI the rules can be expressed in (ABI 1 cannot
/// rename across folders at all, which costs nothing here).
inline constexpr int kMinimumAbi = 1;

/// The Landlock ABI of the running kernel; 0 when it offers none (not built
/// in, or not enabled at boot).
int landlock_abi();

/// Pretends the kernel offers `abi` (0: none) until reset with -1. Tests use
/// it to take the older-kernel and no-kernel paths on a newer kernel; an ABI
/// above the real one is not honoured.
void set_abi_for_testing(int abi);

/// Whether children can be confined here: a Landlock ABI of at least
/// kMinimumAbi and a system-call filter for this processor.
bool available();

/// What one confined child may reach besides what every program needs.
struct Rules {
  /// Folders it may read, write, create and remove in and run programs from.
  /// Each must exist.
  std::vector<std::filesystem::path> writable;
  /// Folders or files it may read and run programs from; missing ones are
  /// skipped.
  std::vector<std::filesystem::path> readable;
  /// Programs it starts with (paths, e.g. from process::find_program): one
  /// installed outside the system folders (a version manager under the
  /// home folder) gets its installation folder readable.
  std::vector<std::filesystem::path> programs;
  /// Folders that must stay closed: no readable folder that holds one is
  /// granted, and a writable folder that holds one or lies inside one makes
  /// the rules fail. A readable folder inside one is an explicit grant and
  /// stays.
  std::vector<std::filesystem::path> closed;
};

/// A Landlock ruleset built from Rules, ready to be laid on a thread.
class Ruleset {
 public:
  /// Builds the ruleset. Fails with "kernel confinement is not available"
  /// when available() is false, with a text naming the folder when the rules
  /// would open a closed folder or a writable folder cannot be opened, or
  /// with the kernel's error text.
  static Result<Ruleset> create(const Rules& rules);

  Ruleset(Ruleset&& other) noexcept;
  Ruleset& operator=(Ruleset&& other) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset();

  /// Restricts the calling thread for the rest of its life: no new
  /// privileges, the Landlock ruleset, the system-call filter. Irreversible;
  /// only for a thread made to start a child (see run_restricted).
  Status restrict_current_thread() const;

 private:
  Ruleset(int fd, bool filter_truncate) : fd_(fd), filter_truncate_(filter_truncate) {}

  int fd_ = -1;
  bool filter_truncate_ = false;
};

/// Runs `start` on a new thread restricted by `ruleset` and waits for it.
/// Whatever `start` spawns inherits the restriction; the calling thread and
/// the rest of the program do not. `start` does not run when the thread
/// cannot be restricted; the failure is then the answer.
Status run_restricted(const Ruleset& ruleset, const std::function<void()>& start);

}  // namespace confinement
