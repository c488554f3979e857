// The shares of per-user budgets a confined run gets, and the two ways they
// are held: the run's own user namespace, or its supervisor's count.
#include "sandbox/run_shares.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <fstream>

#include "sandbox/fork_safe.h"

namespace run_shares {

namespace {

constexpr const char* kInstancesFile = "/proc/sys/user/max_inotify_instances";
constexpr const char* kWatchesFile = "/proc/sys/user/max_inotify_watches";
// The smallest, first and largest TCP buffer, as the kernel takes them.
constexpr const char* kTcpBuffers = "4096 131072 1048576\n";

// The soft open-file limit this program started with, read before main,
// but never more than a login's usual one: a program started from a shell
// that raised its own says nothing of what the user's other programs have.
const rlim_t g_inherited_open_files = [] {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > kUsualOpenFiles) return rlim_t{kUsualOpenFiles};
  return limit.rlim_cur;
}();

// The user's own inotify watch limit; the kernel's default where unreadable.
uint64_t user_inotify_watches() {
  std::ifstream in(kWatchesFile);
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  return 8192;
}

// Writes `value` and a newline to the sysctl file `path`; 0 or the errno.
int write_number(const char* path, uint64_t value) noexcept {
  char text[24];
  size_t length = fork_safe::format_decimal(value, text);
  text[length++] = '\n';
  return fork_safe::write_file(path, text, length);
}

// Answers the waiting call `id`: on as asked (error 0), or refused.
void answer(int listener, uint64_t id, int error) noexcept {
  alignas(seccomp_notif_resp) unsigned char buffer[256] = {};
  auto* response = reinterpret_cast<seccomp_notif_resp*>(buffer);
  response->id = id;
  if (error == 0) {
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
  } else {
    response->error = -error;
  }
  ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

bool takes_one(uint32_t& left) noexcept {
  if (left == 0) return false;
  --left;
  return true;
}

}  // namespace

Shares for_runs() {
  static const Shares shares = [] {
    Shares found;
    found.open_files = std::clamp<uint64_t>(g_inherited_open_files / 4, kMinOpenFiles, kMaxOpenFiles);
    found.inotify_instances = kInotifyInstances;
    found.inotify_watches = static_cast<uint32_t>(
        std::clamp<uint64_t>(user_inotify_watches() / kInotifyWatchesDivisor, 1, UINT32_MAX));
    return found;
  }();
  return shares;
}

int limit_namespace(const Shares& shares) noexcept {
  // Each is laid whatever became of the others.
  int first = write_number(kInstancesFile, shares.inotify_instances);
  const int watches = write_number(kWatchesFile, shares.inotify_watches);
  if (first == 0) first = watches;
  // Every TCP connection of the run's network namespace (the proxy's ends
  // too) grows its buffers no further than this: loopback needs no more.
  for (const char* file : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    const int code = fork_safe::write_file(file, kTcpBuffers, std::strlen(kTcpBuffers));
    if (first == 0) first = code;
  }
  return first;
}

size_t counted_calls(uint32_t* out, size_t capacity) noexcept {
  size_t count = 0;
  for (long call : {static_cast<long>(__NR_inotify_init1), static_cast<long>(__NR_inotify_add_watch),
#if defined(__NR_inotify_init)
                    static_cast<long>(__NR_inotify_init),
#endif
       }) {
    if (count < capacity) out[count++] = static_cast<uint32_t>(call);
  }
  return count;
}

bool Counter::serve(int listener, const seccomp_notif& notif) noexcept {
  const auto number = static_cast<long>(notif.data.nr);
  bool allowed = false;
  int refusal = 0;
  if (number == __NR_inotify_init1
#if defined(__NR_inotify_init)
      || number == __NR_inotify_init
#endif
  ) {
    allowed = takes_one(instances_left_);
    refusal = EMFILE;
  } else if (number == __NR_inotify_add_watch) {
    allowed = takes_one(watches_left_);
    refusal = ENOSPC;
  } else {
    return false;
  }
  // Only a count is taken, nothing read from the caller's memory, so
  // letting the call go on as made is safe.
  answer(listener, notif.id, allowed ? 0 : refusal);
  return true;
}

bool InFlight::open() noexcept {
  return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair_) == 0;
}

InFlight::~InFlight() {
  for (int& fd : pair_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

bool InFlight::past(uint64_t most) noexcept {
  if (pair_[0] < 0) return false;
  rlimit kept{};
  if (::getrlimit(RLIMIT_NOFILE, &kept) != 0) return false;
  // Only the check at sending reads the limit; nothing is opened meanwhile.
  rlimit asked = kept;
  asked.rlim_cur = most < kept.rlim_max ? most : kept.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &asked) != 0) return false;
  const char byte = 'x';
  const bool sent = fork_safe::send_with_descriptor(pair_[0], &byte, 1, pair_[1]);
  const int code = errno;
  ::setrlimit(RLIMIT_NOFILE, &kept);
  if (sent) {
    int received = -1;
    char got = 0;
    fork_safe::receive_with_descriptor(pair_[1], &got, 1, &received);
    if (received >= 0) ::close(received);
    return false;
  }
  return code == ETOOMANYREFS;
}

}  // namespace run_shares
