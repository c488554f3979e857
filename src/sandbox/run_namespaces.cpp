// Making a confined run's namespaces, and asking once whether they can be
// made here.
#include "sandbox/run_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/os_error.h"
#include "sandbox/fork_safe.h"
#include "sandbox/run_root.h"

namespace run_namespaces {

namespace {

constexpr int kFlags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET;

// "<id> <id> 1\n" into `out`; its length.
size_t identity_map(unsigned id, char* out) {
  size_t length = 0;
  for (int twice = 0; twice < 2; ++twice) {
    length += fork_safe::format_decimal(id, out + length);
    out[length++] = ' ';
  }
  out[length++] = '1';
  out[length++] = '\n';
  return length;
}

// Writes `text` to a /proc file of the caller; 0 or the errno.
int write_proc(const char* path, const char* text, size_t length) {
  return fork_safe::write_file(path, text, length);
}

int loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ifreq request{};
  std::memcpy(request.ifr_name, "lo", 3);
  int code = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    code = errno;
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) code = errno;
  }
  ::close(fd);
  return code;
}


// Whether a failure with `code` says only that something ran short at that
// moment: memory, processes, or the user's count of some kind of namespace
// at its limit (ENOSPC), unless a limit of 0 switched that kind off for good.
bool short_for_now(int code) {
  if (code == EAGAIN || code == ENOMEM || code == EINTR) return true;
  if (code != ENOSPC) return false;
  for (const char* kind : {"user", "pid", "ipc", "uts", "net", "mnt"}) {
    const std::string file = std::string("/proc/sys/user/max_") + kind + "_namespaces";
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0 && std::strtol(text, nullptr, 10) == 0) return false;
  }
  return true;
}

std::atomic<int> probe_signal_for_testing{0};

// What the probe found, and whether it is the kernel's lasting answer: a
// probe whose process was ended from outside before it could report, or
// that met a passing shortage, says nothing of what the next one finds.
struct Asked {
  Probe probe;
  bool lasting = true;
};

Asked run_probe() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {{false, "no namespaces: " + oserr::text(errno)}, false};
  const int end_by = probe_signal_for_testing.exchange(0);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {{false, "no namespaces: " + oserr::text(code)}, false};
  }
  if (pid == 0) {
    ::close(report[0]);
    if (end_by != 0) ::raise(end_by);
    // The namespaces' step, its errno, the root's step.
    int outcome[3] = {0, 0, 0};
    Step failed = Step::None;
    outcome[1] = enter(true, &failed);
    outcome[0] = static_cast<int>(failed);
    if (outcome[1] == 0) {
      // The first process of the new PID namespace must start and build a
      // root of the run's own (the /proc it mounts is that namespace's).
      int root[2];
      if (::pipe2(root, O_CLOEXEC) != 0) {
        outcome[1] = errno;
      } else {
        const pid_t first = ::fork();
        if (first == 0) {
          int built[2] = {0, 0};
          run_root::Step step = run_root::Step::None;
          built[1] = run_root::enter(run_root::Plan{}, &step);
          built[0] = static_cast<int>(step);
          (void)!::write(root[1], built, sizeof built);
          ::_exit(0);
        }
        ::close(root[1]);
        int status = 0;
        int built[2] = {0, ECHILD};
        if (first < 0) {
          outcome[1] = errno;
        } else if (::read(root[0], built, sizeof built) != static_cast<ssize_t>(sizeof built) ||
                   ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) {
          outcome[1] = ECHILD;
        } else if (built[1] != 0) {
          outcome[0] = static_cast<int>(Step::Root);
          outcome[1] = built[1];
          outcome[2] = built[0];
        }
        ::close(root[0]);
      }
    }
    (void)!::write(report[1], outcome, sizeof outcome);
    ::_exit(0);
  }
  ::close(report[1]);
  int outcome[3] = {0, EIO, 0};
  size_t got = 0;
  while (got < sizeof outcome) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(outcome) + got, sizeof outcome - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof outcome) {
    const std::string how = WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "ended";
    return {{false, "no namespaces of their own: the process that tries them " + how + " before it could tell"}, false};
  }
  if (outcome[1] == 0) return {{true, ""}, true};
  const bool lasting = !short_for_now(outcome[1]);
  if (static_cast<Step>(outcome[0]) == Step::Root) {
    return {{false, std::string("no namespaces of their own: building a root of the run's own failed at ") +
                        run_root::step_name(static_cast<run_root::Step>(outcome[2])) + " (" +
                        oserr::text(outcome[1]) + ")"},
            lasting};
  }
  return {{false, std::string("no namespaces of their own: ") + step_name(static_cast<Step>(outcome[0])) +
                      " failed (" + oserr::text(outcome[1]) + ")"},
          lasting};
}

// A probe that was not the kernel's lasting answer is made again, at most
// this often, so a shortage at the first run does not leave the program
// without namespaces for its whole life.
constexpr auto kAskAgainAfter = std::chrono::seconds(2);

}  // namespace

const char* step_name(Step step) {
  switch (step) {
    case Step::Unshare:
      return "making user, PID, IPC, UTS and network namespaces";
    case Step::Setgroups:
      return "closing setgroups in the new user namespace";
    case Step::UidMap:
      return "mapping the user into the new user namespace";
    case Step::GidMap:
      return "mapping the group into the new user namespace";
    case Step::Loopback:
      return "bringing up loopback in the new network namespace";
    case Step::Root:
      return "building a root of the run's own";
    case Step::None:
      break;
  }
  return "starting a first process in the new PID namespace";
}

int enter(bool loopback, Step* failed) noexcept {
  const unsigned uid = ::getuid();
  const unsigned gid = ::getgid();
  *failed = Step::Unshare;
  if (::unshare(kFlags) != 0) return errno;
  // A process that is not dumpable has its /proc files owned by root, which
  // the new namespace does not map: an ordinary user could not write its own
  // maps. Dumpable for these writes only; the process holds nothing the
  // user's own processes could not read anyway, and nothing of the run
  // exists yet.
  const bool hidden = ::prctl(PR_GET_DUMPABLE) == 0;
  if (hidden) ::prctl(PR_SET_DUMPABLE, 1);
  char map[48];
  int code = write_proc("/proc/self/setgroups", "deny", 4);
  *failed = Step::Setgroups;
  if (code == 0 || code == ENOENT) {  // kernels before 3.19 have no such file
    *failed = Step::UidMap;
    code = write_proc("/proc/self/uid_map", map, identity_map(uid, map));
  }
  if (code == 0) {
    *failed = Step::GidMap;
    code = write_proc("/proc/self/gid_map", map, identity_map(gid, map));
  }
  if (hidden) ::prctl(PR_SET_DUMPABLE, 0);
  if (code != 0) return code;
  if (loopback) {
    *failed = Step::Loopback;
    if (int down = loopback_up(); down != 0) return down;
  }
  *failed = Step::None;
  return 0;
}

int listen_on_loopback(uint16_t port) noexcept {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    const int code = errno;
    ::close(fd);
    return -code;
  }
  return fd;
}

Probe probe() {
  static std::mutex mutex;
  static std::optional<Probe> lasting;
  static Probe last;
  static std::chrono::steady_clock::time_point asked;
  std::lock_guard lock(mutex);
  if (lasting) return *lasting;
  const auto now = std::chrono::steady_clock::now();
  if (asked != std::chrono::steady_clock::time_point{} && now - asked < kAskAgainAfter) return last;
  Asked answer = run_probe();
  asked = now;
  last = answer.probe;
  if (answer.lasting) lasting = std::move(answer.probe);
  return last;
}

void end_next_probe_for_testing(int signal) { probe_signal_for_testing.store(signal); }

}  // namespace run_namespaces
