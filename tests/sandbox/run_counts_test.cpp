// Everything a confined run holds is counted: memory it holds outside its
// processes' limits, every task (zombies, threads of a process whose first
// thread exited, a burst from many starters), and nothing of it outlives
// the call. Each case runs in the run's own namespaces and without them,
// with a control group of its own and without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "sandbox/confinement.h"
#include "sandbox/run_cgroup.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);
constexpr const char* kPython = "/usr/bin/python3";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tasks (threads too: a process whose first thread exited has no command
// line of its own any more) whose command line holds `token`.
int tasks_holding(const std::string& token) {
  int found = 0;
  std::error_code error;
  for (const auto& process : fs::directory_iterator("/proc", error)) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (const auto& task : fs::directory_iterator(process.path() / "task", gone)) {
      const std::string line = read_file(task.path() / "cmdline");
      if (line.find(token) == std::string::npos) continue;
      const std::string stat = read_file(task.path() / "stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X') {
        ++found;
      }
    }
  }
  return found;
}

// Groups of this process's runs still on the machine: in the v1 memory and
// pids hierarchies beside the program's own group, and anywhere in a
// cgroup v2 hierarchy (the program's delegated group, or the scope the
// user's service manager made for runs).
int groups_left() {
  const std::string prefix = "veltrin-run-" + std::to_string(::getpid()) + "-";
  int left = 0;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (controllers != "memory" && controllers != "pids") continue;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/fs/cgroup/" + controllers + line.substr(second + 1), error)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) ++left;
    }
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::error_code error;
    for (fs::recursive_directory_iterator it(point, fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error)) {
      if (it.depth() > 8) it.disable_recursion_pending();
      if (it->is_directory(error) && it->path().filename().string().rfind(prefix, 0) == 0) ++left;
    }
  }
  return left;
}

struct Mode {
  bool namespaces;
  bool group;
};

class RunCounts : public testing::TestWithParam<std::tuple<bool, bool>> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    mode_ = {std::get<0>(GetParam()), std::get<1>(GetParam())};
    if (mode_.namespaces && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    if (mode_.group && run_cgroup::available() == run_cgroup::Version::None) {
      GTEST_SKIP() << "this machine gives the program no control group to make runs' groups in";
    }
    if (!fs::exists(kPython)) GTEST_SKIP() << "no python3";
    // These cases push the machine's own counts (thousands of zombies and
    // threads, memory near a bound) and the supervisor's watch of them:
    // two at once, in test processes of their own, disturb each other's
    // counts. One at a time across the machine; a death test's child runs
    // within its parent's turn.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
      one_at_a_time_ = ::open("/tmp/veltrin-run-counts-test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(one_at_a_time_, 0);
      while (::flock(one_at_a_time_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
    confinement::set_namespaces_for_testing(mode_.namespaces ? std::nullopt : std::optional<bool>(false));
    run_cgroup::set_disabled_for_testing(!mode_.group);
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '-' : c;
    root_ = fs::temp_directory_path() / ("counts-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    token_ = "7171." + std::to_string(::getpid()) + "." + std::to_string(++made_);
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    run_cgroup::set_disabled_for_testing(false);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    if (one_at_a_time_ >= 0) ::close(one_at_a_time_);
  }

  // A python program, its source in the run's folder, started with the
  // test's token as its first argument so that its tasks can be found.
  process::Command python(const std::string& source, confinement::Limits limits = {}) {
    const fs::path script = root_ / ("script-" + std::to_string(++made_) + ".py");
    std::ofstream(script) << source;
    confinement::Rules rules;
    rules.writable = {root_};
    rules.limits = limits;
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    process::Command command({kPython, script.string(), token_});
    command.cwd = root_;
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    return command;
  }

  process::Output run(const process::Command& command) {
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    return output.ok() ? output.take_value() : process::Output{};
  }

  Mode mode_{};
  fs::path root_;
  std::string token_;
  int one_at_a_time_ = -1;  // a lock held while the case runs
  static inline int made_ = 0;
};

// Zombies hold a process number each until reaped; a process whose first
// thread exited shows as a zombie while its threads run on. Both count, the
// run ends at its cap, and nothing of it is left once the call returns.
TEST_P(RunCounts, ZombiesAndThreadsOfALeaderThatExitedEndTheRunAndLeaveNothing) {
  struct Case {
    const char* what;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"4,000 zombies",
       "import os, time\n"
       "for i in range(4000):\n"
       "    if os.fork() == 0: os._exit(0)\n"
       "print('all made', flush=True)\n"
       "time.sleep(120)\n"},
      {"3,000 threads after the leader exited",
       "import ctypes, threading, time\n"
       "threading.stack_size(65536)\n"
       "def start():\n"
       "    time.sleep(0.2)\n"
       "    for i in range(3000): threading.Thread(target=time.sleep, args=(120,), daemon=True).start()\n"
       "    print('all made', flush=True)\n"
       "    time.sleep(120)\n"
       "threading.Thread(target=start).start()\n"
       "ctypes.CDLL(None).syscall(60, 0)  # the first thread alone exits\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto begun = std::chrono::steady_clock::now();
    const process::Output output = run(python(c.source));
    EXPECT_FALSE(output.timed_out);
    EXPECT_NE(output.cap_reached, process::RunCap::None) << output.stderr_bytes;
    EXPECT_EQ(output.stdout_bytes.find("all made"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
    EXPECT_EQ(tasks_holding(token_), 0) << "tasks of the run outlived its call";
    EXPECT_EQ(groups_left(), 0) << "the run's group outlived its call";
  }
}

// A group removed by another program between its making and the run's
// joining it (a service manager trimming an empty group it takes for its
// own) answers the join "No such device". The run still starts, and its
// supervisor, finding the group's bounds gone, holds it to its caps itself.
TEST_P(RunCounts, AGroupRemovedBeforeTheRunJoinsItLeavesTheRunCountedByItsSupervisor) {
  if (!mode_.group) GTEST_SKIP() << "only a run given a group can lose it";
  run_cgroup::set_lost_before_join_for_testing(true);
  const process::Output plain = run(python("print('ran')\n"));
  const process::Output zombies = run(python(
      "import os, time\n"
      "for i in range(4000):\n"
      "    if os.fork() == 0: os._exit(0)\n"
      "print('all made', flush=True)\n"
      "time.sleep(120)\n"));
  run_cgroup::set_lost_before_join_for_testing(false);
  EXPECT_TRUE(plain.status.success()) << plain.stderr_bytes;
  EXPECT_EQ(plain.stdout_bytes, "ran\n");
  EXPECT_NE(zombies.cap_reached, process::RunCap::None) << zombies.stderr_bytes;
  EXPECT_EQ(zombies.stdout_bytes.find("all made"), std::string::npos);
  EXPECT_EQ(tasks_holding(token_), 0) << "tasks of the run outlived its call";
  EXPECT_EQ(groups_left(), 0) << "the run's group outlived its call";
}

// Eight processes start threads as fast as they can, 6,000 in all: the
// count of those that ever ran at once never passes the cap. Each starter
// records how many of its threads run (none ends) after each start.
TEST_P(RunCounts, ABurstFromEightStartersNeverPassesTheCap) {
  // Without a group, the kernel counts a run's tasks apart from the user's
  // others only in its own user namespace, and never root's: the
  // supervisor's count then only follows them.
  if (!mode_.group && (!mode_.namespaces || ::getuid() == 0)) {
    GTEST_SKIP() << "nothing counts the run's tasks exactly here without a group of its own";
  }
  constexpr size_t kCap = 256;
  const std::string starter =
      "import os, sys, threading, time\n"
      "threading.stack_size(65536)\n"
      "fd = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT, 0o600)\n"
      "n = 0\n"
      "try:\n"
      "    for i in range(750):\n"
      "        threading.Thread(target=time.sleep, args=(60,), daemon=True).start()\n"
      "        n += 1\n"
      "        os.pwrite(fd, b'%8d' % n, 0)\n"
      "except Exception:\n"
      "    pass\n"
      "time.sleep(60)\n";
  const fs::path script = root_ / "starter.py";
  std::ofstream(script) << starter;
  // Nothing that was counted may end before the run does: a refused start
  // must not end the launcher (its slot would go to a thread while it is
  // still counted), so the sum is of tasks that ran at once.
  std::string launcher = "import subprocess, sys, time\nps = []\nfor i in range(8):\n    try:\n"
                         "        ps.append(subprocess.Popen([sys.executable, '" + script.string() +
                         "', sys.argv[1], '" + root_.string() + "/count.' + str(i)]))\n" +
                         "    except Exception:\n        pass\n" +
                         "time.sleep(60)\n";
  const process::Output output = run(python(launcher, {.tasks = kCap}));
  EXPECT_EQ(output.cap_reached, process::RunCap::Tasks) << output.stderr_bytes;
  size_t threads = 0;
  int starters = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string count = read_file(root_ / ("count." + std::to_string(i)));
    if (count.empty()) continue;
    ++starters;
    threads += std::stoul(count);
  }
  // The launcher, the starters that ran and their threads.
  EXPECT_LE(1 + starters + threads, kCap) << starters << " starters made " << threads << " threads";
  EXPECT_EQ(tasks_holding(token_), 0);
}

// Memory no process limit sees: a memory file grown without ever being
// mapped, and shared anonymous memory. Past the run's bound the run ends
// (its group's out-of-memory killer, or the supervisor watching the
// machine's shared memory) or its allocation is refused; it never holds
// all of it.
TEST_P(RunCounts, SharedAndMemoryFileMemoryPastTheBoundEndsOrRefusesTheRun) {
  constexpr uint64_t kBound = 256ULL << 20;
  struct Case {
    const char* what;
    std::string hold;  // python statements holding 3 times the bound
  };
  const std::vector<Case> cases = {
      {"memory file, never mapped",
       "fd = os.memfd_create('x')\n"
       "for i in range(12): os.posix_fallocate(fd, i * 64 << 20, 64 << 20)\n"},
      {"shared anonymous mapping",
       "m = mmap.mmap(-1, 768 << 20, mmap.MAP_SHARED)\n"
       "for i in range(0, 768 << 20, 1 << 20): m[i:i + (1 << 20)] = b'x' * (1 << 20)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "import mmap, os, sys, time\ntry:\n" +
                               [&] {
                                 std::string indented;
                                 std::istringstream lines(c.hold);
                                 for (std::string line; std::getline(lines, line);) indented += "    " + line + "\n";
                                 return indented;
                               }() +
                               "except OSError as error:\n    print('refused', error, flush=True)\n    sys.exit(3)\n"
                               "time.sleep(3)\nprint('held all', flush=True)\n";
    const process::Output output = run(python(source, {.memory_bytes = kBound}));
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.stdout_bytes.find("held all"), std::string::npos) << output.stderr_bytes;
    const bool refused = output.stdout_bytes.find("refused") != std::string::npos;
    EXPECT_TRUE(refused || output.cap_reached == process::RunCap::Memory)
        << output.stdout_bytes << output.stderr_bytes;
    EXPECT_EQ(tasks_holding(token_), 0);
  }
}

// What a run holds in the kernel beside any group's count: bytes queued on
// socket pairs it never reads (no group counts them where none can be
// made), and epoll watches (whose only limit is the user's whole share,
// their memory the machine's kernel objects). Past the run's bound the run
// ends whole, and its answer says why.
TEST_P(RunCounts, KernelMemoryPastItsBoundEndsTheRun) {
  struct Case {
    const char* what;
    const char* hold;  // python statements that hold ever more, until refused
  };
  // Each of many processes holds what its own open-file limit lets it (a
  // desktop's 1,024 gives a run a few hundred), so together they pass the
  // bound whatever that limit is.
  const Case cases[] = {
      {"socket buffers",
       "pairs = []\n"
       "while True:\n"
       "    a, b = socket.socketpair()\n"
       "    a.setblocking(False)\n"
       "    try:\n"
       "        while True: a.send(b'x' * 65536)\n"
       "    except BlockingIOError:\n"
       "        pass\n"
       "    pairs.append((a, b))\n"},
      {"epoll watches",
       "r, w = socket.socketpair()\n"
       "fds = [os.dup(r.fileno()) for i in range(100)]\n"
       "polls = []\n"
       "while True:\n"
       "    e = select.epoll()\n"
       "    for fd in fds: e.register(fd, select.EPOLLIN)\n"
       "    polls.append(e)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = "import os, select, socket, sys, time\ndef hold():\n";
    std::istringstream lines(c.hold);
    for (std::string line; std::getline(lines, line);) source += "    " + line + "\n";
    source +=
        "for i in range(40):\n"
        "    if os.fork() == 0:\n"
        "        try:\n"
        "            hold()\n"
        "        except OSError:\n"
        "            pass\n"
        "        time.sleep(30)\n"
        "        os._exit(0)\n"
        "time.sleep(30)\n"
        "print('held all', flush=True)\n";
    const process::Output output =
        run(python(source, {.socket_bytes = 32ULL << 20, .kernel_object_bytes = 16ULL << 20}));
    EXPECT_FALSE(output.timed_out);
    EXPECT_EQ(output.cap_reached, process::RunCap::KernelMemory) << output.stdout_bytes << output.stderr_bytes;
    EXPECT_EQ(tasks_holding(token_), 0);
  }
}

// Whatever a run holds, the kernel's out-of-memory killer picks the run
// first: every process of it has the highest score, its children too. Read
// from outside: a run may read its own /proc entry only.
TEST_P(RunCounts, EveryProcessOfTheRunIsTheOutOfMemoryKillersFirstChoice) {
  auto child = process::Child::start(python("import os, time\nos.fork()\ntime.sleep(30)\n"));
  ASSERT_TRUE(child.ok()) << child.error();
  const auto parent_of = [](const fs::path& process) {
    const std::string status = read_file(process / "status");
    const auto at = status.find("\nPPid:\t");
    return at == std::string::npos ? std::string() : status.substr(at + 7, status.find('\n', at + 1) - at - 7);
  };
  // As root without namespaces the child's own score passes to all;
  // otherwise the supervisor gives it at its counts (half a second apart at
  // most).
  const std::vector<std::string> expected = {"1000\n", "1000\n"};
  std::vector<std::string> scores;
  std::string supervisor;
  for (int i = 0; i < 500 && scores != expected; ++i) {
    std::this_thread::sleep_for(10ms);
    scores.clear();
    for (const auto& process : fs::directory_iterator("/proc")) {
      const std::string name = process.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (read_file(process.path() / "comm") == "run-supervisor\n" && parent_of(process.path()) == std::to_string(::getpid())) {
        supervisor = name;
      } else if (read_file(process.path() / "cmdline").find(token_) != std::string::npos) {
        scores.push_back(read_file(process.path() / "oom_score_adj"));
      }
    }
  }
  EXPECT_EQ(scores, expected);
  // In namespaces the run's first process shares the supervisor's memory,
  // so a score given to it would be the supervisor's too: the killer would
  // then take the supervisor, and the run would end without saying why.
  ASSERT_FALSE(supervisor.empty());
  const std::string program = read_file("/proc/self/oom_score_adj");
  EXPECT_EQ(read_file(fs::path("/proc") / supervisor / "oom_score_adj"), program);
  for (const auto& process : fs::directory_iterator("/proc")) {
    if (read_file(process.path() / "comm") == "run-first\n" && parent_of(process.path()) == supervisor) {
      EXPECT_EQ(read_file(process.path() / "oom_score_adj"), program);
    }
  }
}

// The program in a memory group smaller than the machine (a small machine,
// or a desktop session's bound): a run that holds more than the group
// allows is what the kernel's out-of-memory killer ends, and the program
// answers on. The dying side of the death test is the program: it moves
// into the small group, starts the run and says whether it still stands.
TEST_P(RunCounts, TheOutOfMemoryKillerEndsTheRunNotTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string own;
  {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (line.compare(colon, 8, ":memory:") == 0) own = line.substr(colon + 8);
    }
  }
  const fs::path memory = "/sys/fs/cgroup/memory";
  if (own.empty() || ::access((memory / own.substr(1)).c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no writable cgroup v1 memory group to make a small one in";
  }
  const char* given = ::getenv("COUNTS_TEST_GROUP");
  const fs::path small = given != nullptr ? fs::path(given)
                                          : memory / own.substr(1) / ("veltrin-oom-test-" + std::to_string(::getpid()));
  if (given == nullptr) {
    std::error_code made;
    fs::create_directory(small, made);
    ASSERT_TRUE(fs::is_directory(small)) << made.message();
    std::ofstream(small / "memory.limit_in_bytes") << (768 << 20);
    ::setenv("COUNTS_TEST_GROUP", small.c_str(), 1);
  }
  // Three times what the program's group holds, in a memory file no
  // process's size shows; the run's own bound is far above it.
  const std::string hog =
      "import os, time\n"
      "fd = os.memfd_create('x')\n"
      "for i in range(36): os.posix_fallocate(fd, i * 64 << 20, 64 << 20)\n"
      "print('held all', flush=True)\n"
      "time.sleep(3)\n";
  EXPECT_EXIT(
      {
        std::ofstream(small / "cgroup.procs") << 0 << std::flush;
        const process::Output output = run(python(hog, {.memory_bytes = 64ULL << 30}));
        const bool killed = output.status.signal == SIGKILL;
        std::fprintf(stderr, "run: signal %d, out: %s\n", output.status.signal.value_or(0),
                     output.stdout_bytes.c_str());
        const bool held = output.stdout_bytes.find("held all") != std::string::npos;
        std::error_code ignored;
        fs::remove_all(root_, ignored);  // this side ends without its TearDown
        std::_Exit(killed && !held ? 9 : 1);
      },
      testing::ExitedWithCode(9), "");
  ::unsetenv("COUNTS_TEST_GROUP");
  // A run's group the program could not remove itself (a program killed in
  // a failing case) would keep the small group busy.
  for (const auto& inside : fs::directory_iterator(small)) {
    if (inside.is_directory()) ::rmdir(inside.path().c_str());
  }
  for (int i = 0; i < 500 && ::rmdir(small.c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(small));
}

INSTANTIATE_TEST_SUITE_P(Modes, RunCounts, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                           return std::string(std::get<0>(info.param) ? "WithNamespaces" : "WithoutNamespaces") +
                                  (std::get<1>(info.param) ? "InAGroup" : "WithoutAGroup");
                         });

}  // namespace
