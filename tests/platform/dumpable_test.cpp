#include "platform/dumpable.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Exit codes of the reader below.
constexpr int kRead = 0;
constexpr int kRefused = 1;
constexpr int kOtherError = 2;

// Gives up every capability of the calling thread. Run as root, the tests
// would otherwise read anything; without them two processes are what the
// program and its children are for an ordinary user: the same user and no
// privileges. Only system calls, as the callers are forked children.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Reads the environment of `target` through /proc and exits with what
// happened.
[[noreturn]] void read_environment_of(pid_t target) {
  if (!drop_capabilities()) ::_exit(kOtherError);
  const std::string path = "/proc/" + std::to_string(target) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) ::_exit(errno == EACCES || errno == EPERM ? kRefused : kOtherError);
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  if (n < 0) ::_exit(errno == EACCES || errno == EPERM ? kRefused : kOtherError);
  ::_exit(kRead);
}

// Starts a child of this process that, when `hide`, makes itself
// non-dumpable, then lets a second child try to read its environment.
// Returns that reader's exit code.
int read_sibling(bool hide) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t target = ::fork();
  if (target == 0) {
    ::close(ready[0]);
    if (!drop_capabilities()) ::_exit(1);
    const char marker = hide && dumpable::disable().ok() && !dumpable::enabled() ? 'h' : 'v';
    if (::write(ready[1], &marker, 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char marker = 0;
  const bool started = ::read(ready[0], &marker, 1) == 1;
  ::close(ready[0]);
  int code = -1;
  if (started && marker == (hide ? 'h' : 'v')) {
    const pid_t reader = ::fork();
    if (reader == 0) read_environment_of(target);
    int status = 0;
    ::waitpid(reader, &status, 0);
    if (WIFEXITED(status)) code = WEXITSTATUS(status);
  }
  ::kill(target, SIGKILL);
  ::waitpid(target, nullptr, 0);
  return code;
}

// The program marks itself non-dumpable at start so that what it holds in
// its environment and memory is out of reach of the processes it runs: one
// of the same user reads a dumpable process's environment, and is refused a
// non-dumpable one's.
TEST(Dumpable, ANonDumpableProcessHidesItsEnvironment) {
  EXPECT_EQ(read_sibling(false), kRead);
  EXPECT_EQ(read_sibling(true), kRefused);
}

}  // namespace
