// Making a confined run's namespaces, and asking once whether they can be
// made here.
#include "sandbox/run_namespaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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


Probe run_probe() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {false, "no namespaces: " + oserr::text(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {false, "no namespaces: " + oserr::text(code)};
  }
  if (pid == 0) {
    ::close(report[0]);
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
  if (got == sizeof outcome && outcome[1] == 0) return {true, ""};
  if (static_cast<Step>(outcome[0]) == Step::Root) {
    return {false, std::string("no namespaces of their own: building a root of the run's own failed at ") +
                       run_root::step_name(static_cast<run_root::Step>(outcome[2])) + " (" +
                       oserr::text(outcome[1]) + ")"};
  }
  return {false, std::string("no namespaces of their own: ") + step_name(static_cast<Step>(outcome[0])) +
                     " failed (" + oserr::text(outcome[1]) + ")"};
}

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

const Probe& probe() {
  static const Probe found = run_probe();
  return found;
}

}  // namespace run_namespaces
