// Small pieces for code that runs after fork in a copy of a threaded
// program (a confined run's supervisor, its first process, the child before
// exec): system calls only, nothing allocated, nothing locked.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace fork_safe {

/// The decimal digits of `value` written to `out` (no terminator, room for
/// 20); how many.
size_t format_decimal(unsigned long value, char* out) noexcept;

/// Gives the calling process the name `name` (up to 15 bytes) that process
/// lists show, straight through the kernel: a sanitized build's prctl
/// takes the lock of the sanitizer's list of threads to note the name, and
/// in a copy forked while another thread held it that lock never frees.
void set_name(const char* name) noexcept;

/// "/proc/self/fd/<fd>", terminated, into `out` (room for 40).
void self_fd_path(int fd, char* out) noexcept;

/// Writes `length` bytes of `text` to the existing file `path` (a /proc or
/// sysctl file) in one write; 0, or the errno of what failed.
int write_file(const char* path, const char* text, size_t length) noexcept;

/// Sends `size` bytes of `data` over the Unix socket `socket`, with the
/// descriptor `fd` attached (SCM_RIGHTS); true when all were sent.
bool send_with_descriptor(int socket, const void* data, size_t size, int fd) noexcept;

/// Receives one message of up to `size` bytes into `data` from the Unix
/// socket `socket`; `*fd` gets a descriptor sent with it (close-on-exec),
/// or -1. Answers what recvmsg answered (0 at the socket's end, -1 on an
/// error other than an interruption).
ssize_t receive_with_descriptor(int socket, void* data, size_t size, int* fd) noexcept;

}  // namespace fork_safe
