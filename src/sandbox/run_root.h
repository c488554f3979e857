// The file system of a confined run that has namespaces of its own: a root
// built for the run, as established sandboxes build theirs. It starts empty
// (a small tmpfs) and gets only what the run was given: the system folders
// and /etc (its secrets covered), bound read-only; the workspace and the
// run's temporary folder, bound read-write at their own paths; a /tmp and a
// /dev/shm of the run's own (small, in memory, gone with the run); the
// /proc of the run's own PID namespace, read-only; a minimal /dev with a
// terminal instance of the run's own (/dev/pts, /dev/ptmx), where no
// terminal of the outside exists. The user's home, the data folder and
// every other path do not exist inside, so whatever a program can do to a path without opening
// it (change its mode, owner, attributes or times, which Landlock does not
// govern) it can only do to what it was given. What was given read-only
// refuses those changes too (EROFS), whoever the run's user is.
//
// Everything here runs after fork in a copy of a threaded program: system
// calls only, nothing allocated. The plan is made before the fork.
#pragma once

#include <cstddef>

namespace run_root {

/// One folder or file of the outside bound into the root. The kernel binds
/// only what the caller's own mount namespace names, so what `fd` holds is
/// opened again in the run's namespace where the kernel says it lies now,
/// and must be that very file or folder (moved again meanwhile, the run
/// does not start).
struct Bind {
  int fd = -1;                   // an O_PATH descriptor of what is bound
  const char* target = nullptr;  // its absolute path inside the root
  bool writable = false;
  bool directory = false;
  bool device = false;  // a device node: read-only, but devices stay usable
  bool link = false;    // a symbolic link, bound over itself (never followed)
};

/// A symbolic link made inside the root (/bin -> usr/bin, /dev/fd).
struct Link {
  const char* path = nullptr;
  const char* text = nullptr;
};

/// What the root holds besides its fixed parts (/proc, /dev, /tmp). Binds
/// are made in order: a bind inside another comes after it.
struct Plan {
  const Bind* binds = nullptr;
  size_t bind_count = 0;
  const Link* links = nullptr;
  size_t link_count = 0;
  /// Paths inside what was bound that are covered by an empty entry no one
  /// may read (a folder or a file, as the path is): secrets of a folder
  /// bound whole. One that is gone or is a link is passed over.
  const char* const* covered = nullptr;
  size_t covered_count = 0;
};

/// The most binds a plan may hold.
inline constexpr size_t kMaxBinds = 256;

/// What enter() did last or failed at, for the line that says why.
enum class Step { None, Unshare, Private, Source, Base, Target, Bind, Cover, Link, Dev, Proc, Pivot, Seal };

/// The name of `step` in words, for a log line.
const char* step_name(Step step) noexcept;

/// Moves the calling process into a mount namespace of its own and makes
/// the root that `plan` describes its root and working folder. Only for
/// process 1 of the run's PID namespace (the /proc mounted is that
/// namespace's), single-threaded, in a user namespace where it holds its
/// capabilities. `*own_proc` (when given) says whether /proc is the run's
/// own, holding only the run's processes, or the outside's bound read-only
/// where the kernel refused a new one. Answers 0, or the errno of
/// `*failed`; on failure the process's root may be half built and it must
/// exit.
int enter(const Plan& plan, Step* failed, bool* own_proc = nullptr) noexcept;

}  // namespace run_root
