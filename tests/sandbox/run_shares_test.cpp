// What a confined run can take of the budgets the user's other programs and
// the machine share: descriptors in flight over Unix sockets (counted per
// user against the sender's open-file limit), inotify instances (per user),
// asynchronous I/O contexts (the machine's). Each is tried from inside a
// run, with the run's own namespaces and in the fallback, and what is left
// for everyone else is tried from outside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/json.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "sandbox/fork_safe.h"
#include "sandbox/run_shares.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);
constexpr const char* kPython = "/usr/bin/python3";

// Raises its open-file limit as far as it may, then queues descriptors on a
// socket pair it never reads (253 a message, the most one may carry) until
// the kernel refuses; says how many went and why they stopped, and holds
// them until its input closes.
constexpr const char* kInFlight = R"(import array, os, resource, socket, sys
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
try:
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
except (ValueError, OSError):
    pass
a, b = socket.socketpair()
a.setblocking(False)
fds = array.array("i", [b.fileno()] * 253)
sent, why = 0, "none"
while sent < 200000:
    try:
        a.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)])
        sent += len(fds)
    except OSError as error:
        why = error.errno
        break
print("held", sent, why, resource.getrlimit(resource.RLIMIT_NOFILE)[1], flush=True)
sys.stdin.read()
)";

// Makes inotify instances until the kernel (or the run's supervisor)
// refuses, and asks for an asynchronous I/O context; prints both outcomes.
constexpr const char* kShares = R"(import ctypes, json
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
made, why = 0, 0
while made < 200:
    if libc.inotify_init1(0) < 0:
        why = ctypes.get_errno()
        break
    made += 1
context = ctypes.c_ulong(0)
ctypes.set_errno(0)
result = libc.syscall(ctypes.c_long(IO_SETUP), ctypes.c_long(8), ctypes.byref(context))
print(json.dumps({"instances": made, "why": why, "io_setup": "ok" if result == 0 else ctypes.get_errno()}))
)";

// In a child without capabilities (root's processes are exempt through
// them): whether one descriptor can be passed over a fresh socket pair.
// The user's other programs stand here.
bool control_can_pass_one() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    // The open files a login's programs have.
    rlimit usual{};
    ::getrlimit(RLIMIT_NOFILE, &usual);
    usual.rlim_cur = std::min<rlim_t>(1024, usual.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &usual);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(3);
    const char byte = 'x';
    ::_exit(fork_safe::send_with_descriptor(pair[0], &byte, 1, pair[1]) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// In a child without capabilities, as the user's other programs are:
// whether a new pipe gets the usual 64 KiB and may be set to it again
// (past the user's pipe budget it gets 8 KiB and growing is refused).
bool control_gets_a_full_pipe() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    int pipe[2];
    if (::pipe(pipe) != 0) ::_exit(3);
    const bool full = ::fcntl(pipe[1], F_GETPIPE_SZ) == 65536 && ::fcntl(pipe[1], F_SETPIPE_SZ, 65536) == 65536;
    ::_exit(full ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The first line `fd` gives within the safety time-out.
std::string first_line(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

class RunShares : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!fs::exists(kPython)) GTEST_SKIP() << "no python3";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    root_ = support::make_temp_dir("run-shares");
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  process::Command python(const std::string& source, confinement::Rules rules = {}) {
    const fs::path script = root_ / ("script-" + std::to_string(++made_) + ".py");
    std::ofstream(script) << source;
    rules.writable = {root_};
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    process::Command command({kPython, script.string()});
    command.cwd = root_;
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    return command;
  }

  fs::path root_;
  int made_ = 0;
};

// The kernel counts descriptors in flight per user, across all of the
// user's programs: while a case below puts many in flight, any other test
// process's run would be ended for it, and two of them would read each
// other's as their own. ctest runs them alone (CMakeLists.txt).
//
// A run that queues descriptors on a socket it never reads is refused at
// its own limit, far below everyone else's: while it holds them, another
// process of the user still passes one, and another run (one with network,
// whose start passes its proxy's socket) still starts.
TEST_P(RunShares, DescriptorsInFlightStopFarShortOfTheUsersOtherPrograms) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const uint64_t run_limit = run_shares::for_runs().open_files;
  ASSERT_LE(run_limit * 2, own.rlim_cur) << "a program's own limit leaves a run no smaller share";

  auto holder = process::Child::start(python(kInFlight), {process::Stdio::Pipe, process::Stdio::Pipe,
                                                          process::Stdio::Pipe});
  ASSERT_TRUE(holder.ok()) << holder.error();
  std::istringstream held(first_line(holder->stdout_pipe().get()));
  std::string word;
  uint64_t sent = 0;
  std::string why;
  uint64_t hard = 0;
  held >> word >> sent >> why >> hard;
  ASSERT_EQ(word, "held");
  EXPECT_EQ(hard, run_limit) << "the run could raise its own limit";
  EXPECT_EQ(why, std::to_string(ETOOMANYREFS));
  // One message of 253 may pass the check once the count is at the limit.
  EXPECT_LE(sent, run_limit + 253);
  EXPECT_LT(sent, own.rlim_cur / 2);

  EXPECT_TRUE(control_can_pass_one());
  confinement::Rules network;
  network.network = confinement::Network::Tcp;
  network.tcp_ports = {9};
  network.network_listener = [](int fd) { ::close(fd); };
  auto other = process::Command(python("print('started')\n", network));
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  auto second = process::run(other, options);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->stdout_bytes, "started\n") << second->stderr_bytes;

  holder->stdin_pipe().reset();
  ASSERT_TRUE(holder->wait().ok());
}

// Eight processes of a run make as many pipes as their limits let them and
// try to grow each to 1 MiB. Growing is refused, and past its pipes' bound
// the run ends; all the while another process of the user still gets a
// full pipe.
TEST_P(RunShares, PipesLeaveTheUsersOtherProgramsTheirBudget) {
  constexpr const char* kPipes = R"(import fcntl, os, time
for i in range(8):
    if os.fork() == 0:
        pipes = []
        try:
            while True:
                p = os.pipe()
                pipes.append(p)
                try:
                    fcntl.fcntl(p[1], 1031, 1 << 20)
                    print("grown", flush=True)
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(10)
        os._exit(0)
for i in range(8):
    os.wait()
print("held all", flush=True)
)";
  std::optional<Result<process::Output>> output;
  std::atomic<bool> done{false};
  const process::Command command = python(kPipes);
  std::thread run([&] {
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    output = process::run(command, options);
    done = true;
  });
  int refused = 0;
  for (int i = 0; i < 60 && !done; ++i) {
    if (!control_gets_a_full_pipe()) ++refused;
    std::this_thread::sleep_for(50ms);
  }
  run.join();
  ASSERT_TRUE(output && output->ok()) << (output && !output->ok() ? output->error() : "no answer");
  EXPECT_EQ(refused, 0) << "the user's other programs got small pipes while the run held its own";
  EXPECT_EQ((*output)->cap_reached, process::RunCap::KernelMemory) << (*output)->stdout_bytes << (*output)->stderr_bytes;
  EXPECT_EQ((*output)->stdout_bytes.find("held all"), std::string::npos);
  EXPECT_EQ((*output)->stdout_bytes.find("grown"), std::string::npos) << "a pipe of the run grew past 64 KiB";
  EXPECT_TRUE(control_gets_a_full_pipe());
}

// Processes of a run sending at the very same moment each pass the
// kernel's check before the others' count rises, so together they can put
// far more in flight than their limit. Whoever pushes the user's count past
// the alarm while a run lasts (here a process outside standing in for such a
// burst, which this machine's few processors make too rarely to test), the
// run's supervisor ends the run, and what it holds goes with it.
TEST_P(RunShares, DescriptorsInFlightPastTheAlarmEndTheRun) {
  int release[2];
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  const process::Command command = python("import time\ntime.sleep(20)\nprint('ran', flush=True)\n");
  std::optional<Result<process::Output>> output;
  std::thread run([&] { output = process::run(command, options); });
  std::this_thread::sleep_for(1000ms);
  // Without capabilities and with a login's limit: three messages of 253
  // pass the check (at 0, 253 and 506), 759 in flight.
  const pid_t burst = ::fork();
  if (burst == 0) {
    ::close(release[1]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) ::_exit(3);
    alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))] = {};
    int fds[253];
    for (int& fd : fds) fd = pair[1];
    for (int i = 0; i < 3; ++i) {
      char byte = 'x';
      iovec part{&byte, 1};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header_of = CMSG_FIRSTHDR(&message);
      header_of->cmsg_level = SOL_SOCKET;
      header_of->cmsg_type = SCM_RIGHTS;
      header_of->cmsg_len = CMSG_LEN(sizeof fds);
      std::memcpy(CMSG_DATA(header_of), fds, sizeof fds);
      if (::sendmsg(pair[0], &message, 0) != 1) ::_exit(4);
    }
    char byte = 0;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(release[0]);
  run.join();
  ::close(release[1]);
  int status = 0;
  ::waitpid(burst, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(output && output->ok()) << (output && !output->ok() ? output->error() : "no answer");
  EXPECT_EQ((*output)->cap_reached, process::RunCap::KernelMemory) << (*output)->stdout_bytes << (*output)->stderr_bytes;
  EXPECT_EQ((*output)->stdout_bytes.find("ran"), std::string::npos);
}

// A run's inotify instances stop at its share (the user has 128), and the
// machine's asynchronous I/O contexts are not there for it at all.
TEST_P(RunShares, InotifyStopsAtTheRunsShareAndAsynchronousIoIsNotAvailable) {
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  std::string source = kShares;
  source.replace(source.find("IO_SETUP"), 8, std::to_string(SYS_io_setup));
  auto output = process::run(python(source), options);
  ASSERT_TRUE(output.ok()) << output.error();
  const json found = json::parse(output->stdout_bytes, nullptr, false);
  ASSERT_TRUE(found.is_object()) << output->stdout_bytes << output->stderr_bytes;
  EXPECT_GE(found["instances"].get<int>(), 1);
  EXPECT_LE(found["instances"].get<int>(), static_cast<int>(run_shares::kInotifyInstances));
  EXPECT_EQ(found["why"], EMFILE);
  EXPECT_EQ(found["io_setup"], ENOSYS);
  // The run's instances ended with it; the user's own are there as before.
  const int mine = ::inotify_init1(IN_CLOEXEC);
  EXPECT_GE(mine, 0);
  if (mine >= 0) ::close(mine);
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, RunShares, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
