#include "sandbox/fork_safe.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace fork_safe {

size_t format_decimal(unsigned long value, char* out) noexcept {
  char digits[24];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

void set_name(const char* name) noexcept { ::syscall(SYS_prctl, PR_SET_NAME, name, 0UL, 0UL, 0UL); }

void self_fd_path(int fd, char* out) noexcept {
  std::memcpy(out, "/proc/self/fd/", 14);
  out[14 + format_decimal(static_cast<unsigned long>(fd), out + 14)] = '\0';
}

int write_file(const char* path, const char* text, size_t length) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t written = ::write(fd, text, length);
  const int code = written == static_cast<ssize_t>(length) ? 0 : (written < 0 ? errno : EIO);
  ::close(fd);
  return code;
}

bool send_with_descriptor(int socket, const void* data, size_t size, int fd) noexcept {
  iovec part{const_cast<void*>(data), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  for (;;) {
    const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(size);
  }
}

ssize_t receive_with_descriptor(int socket, void* data, size_t size, int* fd) noexcept {
  *fd = -1;
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      std::memcpy(fd, CMSG_DATA(header), sizeof *fd);
    }
  }
  return n;
}

pid_t fork_copy() noexcept { return ::_Fork(); }

namespace {

// The stack of a process that shares its parent's memory: room for the
// child's setup (a filter of up to 1024 instructions is patched on it, and
// a sanitized build's frames are larger); reserved, not committed, with a
// guard page below it. MAP_FAILED when it cannot be had.
constexpr size_t kStack = 2 << 20;
constexpr size_t kGuard = 4096;

void* reserve_stack() noexcept {
  void* area = ::mmap(nullptr, kStack + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (area != MAP_FAILED) ::mprotect(area, kGuard, PROT_NONE);
  return area;
}

char* stack_top(void* area) noexcept { return static_cast<char*>(area) + kGuard + kStack; }

}  // namespace

pid_t start_sharing_memory(int (*run)(void*), void* argument) noexcept {
  void* area = reserve_stack();
  if (area == MAP_FAILED) return -errno;
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(run, stack_top(area), CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
  const int code = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames marked parts of its stack in the shadow the two
  // share; a later mapping at these addresses must not inherit that.
  __asan_unpoison_memory_region(static_cast<char*>(area) + kGuard, kStack);
#endif
  ::munmap(area, kStack + kGuard);
  return pid < 0 ? -code : pid;
}

#if defined(__x86_64__) || defined(__aarch64__)
namespace {

struct LifeStart {
  int (*run)(void*, int);
  void* argument;
  int release;
  int caller_end;
};

// The caller's frame that holds `start` lives until the release, so it is
// read only before.
FORK_SAFE_ON_OWN_STACK int start_life(void* start) {
  const LifeStart life = *static_cast<const LifeStart*>(start);
  ::close(life.caller_end);
  return life.run(life.argument, life.release);
}

}  // namespace
#endif

__attribute__((no_sanitize("address", "undefined"))) long raw_syscall(long number, long a, long b, long c, long d) noexcept {
  long answer;
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(answer) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  answer = x0;
#else
  // Elsewhere the process that calls this is a copy (below), with thread
  // storage of its own.
  answer = ::syscall(number, a, b, c, d);
  if (answer < 0) answer = -errno;
#endif
  return answer;
}

// Not instrumented: a sanitizer's frame bookkeeping on the way out would
// run after the caller has gone on, on the thread storage they share.
__attribute__((no_sanitize("address", "undefined"))) void release_caller(int release) noexcept {
  if (release < 0) return;
  const char word = 'r';
  raw_syscall(SYS_write, release, reinterpret_cast<long>(&word), 1);
  raw_syscall(SYS_close, release);
}

pid_t start_sharing_memory_for_life(int (*run)(void*, int), void* argument) noexcept {
#if !defined(__x86_64__) && !defined(__aarch64__)
  // Without raw system calls written for the processor, a copy.
  const pid_t copy = ::_Fork();
  if (copy == 0) ::_exit(run(argument, -1));
  return copy < 0 ? -errno : copy;
#else
  int word[2];
  if (::pipe2(word, O_CLOEXEC) != 0) return -errno;
  void* area = reserve_stack();
  if (area == MAP_FAILED) {
    const int code = errno;
    ::close(word[0]);
    ::close(word[1]);
    return -code;
  }
  LifeStart start{run, argument, word[1], word[0]};
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(start_life, stack_top(area), CLONE_VM | SIGCHLD, &start);
  if (pid < 0) {
    const int code = errno;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    ::munmap(area, kStack + kGuard);
    ::close(word[0]);
    ::close(word[1]);
    return -code;
  }
  // The new process runs on this thread's storage until it releases us:
  // nothing here may write errno or enter a sanitizer's interceptor. Its
  // end (the write end's last holder gone) releases us as well.
  raw_syscall(SYS_close, word[1]);
  char said = 0;
  while (raw_syscall(SYS_read, word[0], reinterpret_cast<long>(&said), 1) == -EINTR) {
  }
  raw_syscall(SYS_close, word[0]);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  // The stack stays: the new process lives on it.
  return pid;
#endif
}

}  // namespace fork_safe
