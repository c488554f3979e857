// What keeps the program alive when a web process dies while WebKit is still
// starting it. WebKit learns a new web (or network) process's id from the
// process itself: the process writes one byte on a socket whose receiver
// asked the kernel for the writer's credentials (SO_PASSCRED), and the
// program's main loop reads that byte with them. A process that dies before
// it wrote (killed, crashed at once, refused by the system) leaves the socket
// closed instead, and WebKit then calls g_error ("readPIDFromPeer: Unexpected
// short read from PID socket"), which GLib always follows with abort(): the
// whole program, with every reply it was writing, would end with the page's
// process. No log handler can stop that abort (GLib's own recursion guard
// also sends every later message past any handler that did not return).
//
// So the read itself is answered: the program defines recvmsg, which WebKit
// calls through the dynamic linker, and passes every call to the C library
// unchanged but one, the read of that byte on a closed socket. That one gets
// the byte and credentials naming a process id the kernel never hands out
// (above its limit). WebKit then finishes the start as usual and finds, on
// the connection to the process, that it has gone: an ordinary end of the
// page's process, which the window answers as it answers any other (the page
// again, or its notice). A signal sent to that id finds no process.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

namespace shell {

/// The id given for a process that died before saying its own: above the
/// kernel's largest (PID_MAX_LIMIT, 2^22), so no process ever has it.
inline constexpr pid_t kGoneProcessId = 0x7ffffff0;

/// Whether a read that the C library answered with `received` bytes is
/// WebKit's read of a starting process's id that found the process gone: on
/// the main thread, one single-byte buffer, `control_room` (the control
/// buffer's size as the caller gave it; the kernel rewrites it) room for
/// exactly one set of credentials, no flags, credentials asked for on
/// `socket`, and the socket closed (0 bytes).
bool is_gone_start_read(int socket, const msghdr* message, size_t control_room, int flags, ssize_t received);

/// Fills `message` (its control buffer `control_room` long) as the process's
/// one byte with credentials naming kGoneProcessId (and this process's user
/// and group) would; returns 1.
ssize_t answer_gone_start(msghdr* message, size_t control_room);

}  // namespace shell
