// Small pieces for code that runs after fork in a copy of a threaded
// program (a confined run's supervisor, its first process, the child before
// exec): system calls only, nothing allocated, nothing locked.
#pragma once

#include <sys/types.h>

#include <cstddef>

/// For the functions a process started by start_sharing_memory runs that
/// end it ([[noreturn]], or calling such): in a sanitized build each such
/// call first tells the sanitizer the thread's stack ends here, which on a
/// stack the sanitizer does not know prints a warning to the run's streams.
#define FORK_SAFE_ON_OWN_STACK __attribute__((no_sanitize_address))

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

/// fork() without the C library's preparations for a child that goes on
/// using it (every malloc arena locked around the fork, and written again
/// in both processes after it; the handlers libraries registered): the
/// copies a run starts from run system calls only, and those preparations
/// made each start wait for every thread's allocation in flight and fault
/// a page per arena in both processes. Same answers as fork().
pid_t fork_copy() noexcept;

/// Starts `run(argument)` in a new process that shares the caller's memory
/// until it execs or exits, the caller held still meanwhile (what vfork
/// does, on a stack of its own): no copy of the caller's address space is
/// made, torn down at the exec, or faulted page by page by the caller's
/// writes while it lives, which for a copy of a large threaded program is
/// most of a start's cost. `run` must exec or _exit, and write nothing the
/// caller reads but what it means to pass back. Every signal is blocked
/// across the start, so no handler of the caller's runs in the new process
/// before `run` sets its own. Answers its id, or -errno.
pid_t start_sharing_memory(int (*run)(void*), void* argument) noexcept;

/// Starts `run(argument, release)` in a new process that shares the
/// caller's memory for as long as it lives, on a stack of its own that
/// stays mapped while the caller lives: for a process that outlives its
/// setup beside the caller (a run's first process) without being a copy of
/// it. The caller is held still until the new process calls
/// `release_caller(release)` or ends; until then the new process may use
/// what `start_sharing_memory`'s may. Both run on the one thread's storage
/// (errno, the sanitizers' state), so after the release the new process
/// makes only `raw_syscall`s, from functions the sanitizers leave alone,
/// and touches nothing but its own stack. Answers its id, or -errno. On a
/// processor raw_syscall is not written for, the new process is a copy
/// (release -1) and the caller goes on at once.
pid_t start_sharing_memory_for_life(int (*run)(void*, int), void* argument) noexcept;

/// Lets the caller of `start_sharing_memory_for_life` go on.
void release_caller(int release) noexcept;

/// A system call made without the C library: it writes no errno and runs
/// no interceptor of a sanitizer. Answers what the kernel answers (minus
/// the errno on a failure).
long raw_syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept;

}  // namespace fork_safe
