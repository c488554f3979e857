// Changes of a file's metadata made by a confined run where it has no root
// of its own (namespaces refused). Landlock governs opening, creating and
// removing, not changing a file's mode, owner, extended attributes or
// times, and those need no open: a run could make the user's private key
// readable by every account, or, as root, /etc/shadow. There the system-call
// filter hands each such call to the run's supervisor (a seccomp user
// notification), which carries it out itself when what it names lies in one
// of the run's writable folders and refuses it (EACCES) otherwise: a
// program's `chmod +x` and `touch` in the workspace keep working, nothing
// outside changes.
//
// The supervisor does the change rather than letting the kernel go on with
// the call: a call let through is read again by the kernel, after the check,
// from memory and names the run can change meanwhile. It resolves the
// names itself, once, to a descriptor, checks where that descriptor's file
// lies by walking up from it, and changes that very file.
//
// The same supervisor answers the calls by which a run's process sets the
// limits, priority, processors or memory placement of another (prlimit64,
// setpriority, ioprio_set, sched_set*, migrate_pages, move_pages): the
// filter lets a process name itself, and hands over any other number, which
// goes on when it names one of the run's processes or threads.
//
// Where the kernel has no Landlock signal scope (before Linux 6.12), the
// same supervisor answers the calls that send a signal to, or open a pid
// descriptor of, a process the filter cannot tell apart (kill, tkill,
// tgkill, rt_sigqueueinfo, rt_tgsigqueueinfo, pidfd_open, fcntl F_SETOWN):
// a process below it, the run's subreaper, is one of the run's and the call
// goes on; any other (the program, its web process, the user's browser) is
// refused with EPERM.
//
// Everything here runs in the supervisor, a copy of a threaded program made
// by fork: system calls only, nothing allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sandbox/caller_files.h"

namespace run_local_ipc {
struct State;
}
namespace run_shares {
class Counter;
}

namespace metadata_guard {

/// The system calls the filter hands to the guard: every form of chmod,
/// chown, setxattr, removexattr and the time setters, by path and by
/// descriptor (a descriptor form can name a file opened for reading only).
/// Fills `out` (room for `capacity`); how many there are.
size_t guarded_calls(uint32_t* out, size_t capacity) noexcept;

/// Calls refused outright as "not available" (their arguments hide in
/// structures; callers fall back to the forms above).
size_t unavailable_calls(uint32_t* out, size_t capacity) noexcept;

/// Whether the kernel hands calls to a supervisor (Linux 5.0 and later).
bool available() noexcept;

/// The folders whose files the run may change: device and inode of each.
using Roots = caller_files::Folders;

/// Takes the next call waiting on `listener` (the filter's notification
/// descriptor) and answers it: a metadata change is carried out when its
/// file lies in one of `roots`; a signal call, or one that sets a
/// process's limits, priority or processors, goes on when the process it
/// names is below the calling process (the supervisor); shared memory and
/// socket calls go to `local` (run_local_ipc.h); a call `shares` counts
/// (run_shares.h) is answered by it; anything else is refused, as is a call
/// whose arguments cannot be read. Does nothing when no call is waiting or
/// its caller is gone.
void serve_one(int listener, const Roots& roots, run_local_ipc::State* local = nullptr,
               run_shares::Counter* shares = nullptr) noexcept;

}  // namespace metadata_guard
