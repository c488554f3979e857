// Everything the keeper runs after fork is a system call: the program is
// threaded, and the copy may hold locks nobody will release.
#include "platform/group_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/os_error.h"

namespace group_keeper {

namespace {

// Reports why the keeper could not join its group, before it watches.
constexpr char kJoined = 'j';

[[noreturn]] void keep(pid_t group, int lifeline, int report) noexcept {
  // The program's handlers are not to run here, and no signal the program
  // blocks is to stay blocked.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &plain, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const bool joined = ::setpgid(0, group) == 0;
  const char said = joined ? kJoined : 'x';
  (void)!::write(report, &said, 1);
  if (!joined) ::_exit(1);
  // Nothing of the program's is held here but the read end, not even a
  // copy of another keeper's write end (which would keep that one from
  // ever seeing its program go).
  if (::dup2(lifeline, 0) < 0) ::_exit(1);
  if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
    for (int fd = 1; fd < 65536; ++fd) ::close(fd);
  }
  // Named through the kernel itself: a sanitized build's prctl notes the
  // name under a lock of its own, which another thread may have held at
  // the fork.
  ::syscall(SYS_prctl, PR_SET_NAME, "group-keeper", 0UL, 0UL, 0UL);
  for (;;) {
    pollfd watch{0, POLLIN, 0};
    const int ready = ::poll(&watch, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    char byte;
    if (ready > 0 && ::read(0, &byte, 1) > 0) continue;  // nobody writes; ignore
    break;
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

}  // namespace

Result<Keeper> Keeper::start(pid_t group) {
  int lifeline[2];
  if (::pipe2(lifeline, O_CLOEXEC) != 0) return oserr::error(errno);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    ::close(lifeline[0]);
    ::close(lifeline[1]);
    return oserr::error(code);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(lifeline[1]);
    ::close(report[0]);
    keep(group, lifeline[0], report[1]);
  }
  const int fork_error = errno;
  ::close(lifeline[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(lifeline[1]);
    ::close(report[0]);
    return oserr::error(fork_error);
  }
  Keeper keeper;
  keeper.pid_ = pid;
  keeper.lifeline_ = lifeline[1];
  char said = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &said, 1);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != 1 || said != kJoined) {
    keeper.end();
    return fail("the keeper of process group " + std::to_string(group) + " could not join it");
  }
  return keeper;
}

Keeper::Keeper(Keeper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), lifeline_(std::exchange(other.lifeline_, -1)) {}

Keeper& Keeper::operator=(Keeper&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    lifeline_ = std::exchange(other.lifeline_, -1);
  }
  return *this;
}

Keeper::~Keeper() { end(); }

void Keeper::end() {
  if (lifeline_ >= 0) ::close(std::exchange(lifeline_, -1));
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace group_keeper
