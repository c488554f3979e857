// One confined run's containment: a small supervising process between the
// program and the confined child, so that everything the child starts ends
// with the run, however it ends.
//
//   program ── supervisor (subreaper, unconfined, our code only)
//                  └── child (own session, confined, limited) ── ...
//
// The supervisor is forked from the program and never execs. It is the
// subreaper of the run: a grandchild that leaves the process group, starts
// a session of its own and loses its parent (a daemon's double fork) is
// handed to it, not to init. When the child ends, when the program closes
// the lifeline (a time-out, Stop, a dropped Child) or dies in any way (the
// kernel closes the lifeline then), or when the supervisor gets SIGTERM
// (child_groups' stop at the program's end), it kills every process below
// it, reaps them and exits with the child's status. It also keeps the run
// within Limits::processes and Limits::tasks (threads count), and within
// what it may hold in the kernel (its sockets' bytes, socket_memory.h; the
// machine's kernel objects; its open descriptors): past any, the whole run
// is killed and the verdict says which cap it passed. A run's control group
// is trusted only while its bounds read back (run_cgroup.h); past that the
// supervisor watches the machine's shared memory in its place.
//
// In namespaces the supervisor's first child is process 1 of the run's PID
// namespace; it builds the run's own root (run_root.h) before it starts the
// confined child. It shares the supervisor's memory rather than copying it.
//
// The child gets, before exec: a session of its own, SIGKILL when the
// supervisor dies, RLIMIT_DATA, RLIMIT_FSIZE, no core files, RLIMIT_NPROC
// (where the kernel counts the user's processes: not for root), the
// ruleset (confinement.h) with its own /proc entry, and last the run's
// open-file limit (run_shares.h). In namespaces the supervisor lays the
// run's inotify shares on its user namespace.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/process.h"
#include "platform/result.h"

namespace confinement {
class Ruleset;
}

namespace run_supervisor {

/// How often the supervisor looks at the size of its run while the child
/// runs (an exit, the lifeline and SIGTERM wake it at once).
inline constexpr std::chrono::milliseconds kCountInterval{50};

/// What the confined child is, and the run once started (process.h: the
/// seam through which every child of the program starts).
using Spawn = process::Confinement::Spawn;
using Started = process::Confinement::Started;

/// Why a run was ended by its supervisor, when it was. TooMuchKernelMemory:
/// its sockets held more than Limits::socket_bytes, the machine's kernel
/// objects grew by more than Limits::kernel_object_bytes while it ran, or
/// its processes held more than Limits::descriptors open.
enum class Verdict { None, TooManyProcesses, TooManyTasks, TooMuchMemory, TooMuchKernelMemory };

/// Reads the verdict from Started::verdict after the supervisor has ended
/// (never blocks).
Verdict verdict_of(int fd);

/// Starts the supervisor and, through it, the confined child. Fails with
/// the system's error text when the program cannot be started (an unknown
/// program: "No such file or directory (os error 2)") and with "the
/// confinement could not be laid on the child: <error>" when the kernel
/// refuses the ruleset; nothing runs then.
Result<Started> start(const confinement::Ruleset& ruleset, const Spawn& spawn);

}  // namespace run_supervisor
