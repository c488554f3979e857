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

pid_t start_sharing_memory(int (*run)(void*), void* argument) noexcept {
  // Room for the child's setup (a filter of up to 1024 instructions is
  // patched on it, and a sanitized build's frames are larger); reserved,
  // not committed, with a guard page below it.
  constexpr size_t kStack = 2 << 20;
  constexpr size_t kGuard = 4096;
  void* area = ::mmap(nullptr, kStack + kGuard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
  if (area == MAP_FAILED) return -errno;
  ::mprotect(area, kGuard, PROT_NONE);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &before);
  const pid_t pid = ::clone(run, static_cast<char*>(area) + kGuard + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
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

}  // namespace fork_safe
