// Whether other processes of the same user may look inside this one. A
// dumpable process lets any process of its user read its environment, its
// memory map and (with ptrace rights) its memory through /proc; the program
// holds every decrypted credential and the master key in memory, and runs
// children that a model or a stranger's message steered.
#pragma once

#include "platform/result.h"

namespace dumpable {

/// Marks the calling process non-dumpable: its /proc entries then belong to
/// root and only a process with CAP_SYS_PTRACE may read them or attach, and
/// it leaves no core file. It holds for the process, not only for the
/// calling thread, and is lost at exec, so children start dumpable.
/// (LeakSanitizer lifts it for the moment it stops the threads, and puts
/// it back.) Fails with the system's error text.
Status disable();

/// Whether the calling process is dumpable now.
bool enabled();

}  // namespace dumpable
