// A confined run's processes end with the run: daemons that left its
// process group, a time-out, a dropped child, the program's own end, and a
// run that forks without bound.
#include "sandbox/run_supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "sandbox/confinement.h"
#include "support/sleepers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A safety net only: no test relies on it to pass.
constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

using support::processes_holding;
using support::sleeping;
using support::unique_sleep;

// Starts `count` daemons the way a program detaches one: a new session, a
// double fork, the middle process gone; each sleeps for `sleep` seconds and
// adds a line to `started`.
std::string daemons(int count, const fs::path& started, const std::string& sleep) {
  return "i=0; while [ $i -lt " + std::to_string(count) + " ]; do setsid sh -c 'sleep " + sleep + " & echo $! >> \"" +
         started.string() + "\"' ; i=$((i+1)); done";
}

size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// Every case runs in the run's own namespaces and without them.
class RunSupervisor : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '-' : c;
    root_ = fs::temp_directory_path() / ("supervisor-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  process::Command confined(const std::string& script, confinement::Limits limits = {}) const {
    confinement::Rules rules;
    rules.writable = {root_};
    rules.limits = limits;
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    process::Command command({"/bin/sh", "-c", script});
    command.cwd = root_;
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    return command;
  }

  fs::path root_;
};

TEST_P(RunSupervisor, DetachedDaemonsEndWhenTheRunEndsOrTimesOut) {
  struct Case {
    const char* what;
    std::string tail;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {"normal end", "", kSafetyTimeout},
      {"time-out", "; sleep 300", 3000ms},
  };
  for (const auto& c : cases) {
    const fs::path started = root_ / (std::string(c.what) + ".started");
    const std::string sleep = unique_sleep();
    process::RunOptions options;
    options.timeout = c.timeout;
    auto output = process::run(confined(daemons(20, started, sleep) + c.tail), options);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->timed_out, c.timeout != kSafetyTimeout)
        << c.what << ": cap " << static_cast<int>(output->cap_reached) << ", " << output->stderr_bytes;
    // A loaded machine may not start them all before the time-out.
    if (c.tail.empty()) {
      EXPECT_EQ(lines_of(started), 20U) << c.what;
    } else {
      EXPECT_GT(lines_of(started), 0U) << c.what;
    }
    EXPECT_EQ(sleeping(sleep), 0) << c.what << ": daemons outlived their run";
  }
}

TEST_P(RunSupervisor, TheExitStatusIsTheChildsAndAMissingProgramFailsTheStart) {
  auto exited = process::run(confined("exit 3"));
  ASSERT_TRUE(exited.ok()) << exited.error();
  EXPECT_EQ(exited->status.code, 3);
  auto killed = process::run(confined("kill -9 $$"));
  ASSERT_TRUE(killed.ok()) << killed.error();
  EXPECT_EQ(killed->status.signal, SIGKILL);

  process::Command missing = confined("");
  missing.argv = {(root_ / "no-such-program").string()};
  auto started = process::run(missing);
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find("os error 2"), std::string::npos) << started.error();

  // A start that fails says which step failed, never a bare error number.
  process::Command nowhere = confined("true");
  nowhere.cwd = root_ / "no-such-folder";
  auto refused = process::run(nowhere);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the run could not be started: entering the working folder failed (No such file or directory (os error 2))");
}

TEST_P(RunSupervisor, ADroppedChildTakesItsDaemonsWithIt) {
  const fs::path started = root_ / "dropped.started";
  const std::string sleep = unique_sleep();
  {
    auto child = process::Child::start(confined(daemons(3, started, sleep) + "; sleep 300"));
    ASSERT_TRUE(child.ok()) << child.error();
    for (int i = 0; i < 600 && lines_of(started) < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sleeping(sleep), 3);
  }
  EXPECT_EQ(sleeping(sleep), 0);
}

// What child_groups::stop_all sends at the program's end.
TEST_P(RunSupervisor, ASupervisorToldToStopTakesItsDaemonsWithIt) {
  const fs::path started = root_ / "stopped.started";
  const std::string sleep = unique_sleep();
  auto child = process::Child::start(confined(daemons(3, started, sleep) + "; sleep 300"));
  ASSERT_TRUE(child.ok()) << child.error();
  for (int i = 0; i < 600 && lines_of(started) < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sleeping(sleep), 3);
  ASSERT_EQ(::kill(-child->pid(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(sleeping(sleep), 0);
}

TEST_P(RunSupervisor, ARunThatForksWithoutBoundIsStoppedAtItsLimit) {
  // Each process a unique command line, so a survivor would be found.
  const std::string token = "4242." + std::to_string(::getpid());
  const auto begun = std::chrono::steady_clock::now();
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  // Bounded on its own (400 sleepers) so a failing cap cannot harm the
  // machine; the limit is far below that.
  auto output = process::run(
      confined("i=0; while [ $i -lt 400 ]; do sleep " + token + " & i=$((i+1)); done; wait", {.processes = 24}),
      options);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_FALSE(output->timed_out);
  EXPECT_EQ(output->status.signal, SIGKILL) << output->status.code.value_or(-1) << output->stderr_bytes.substr(0, 400);
  EXPECT_EQ(output->cap_reached, process::RunCap::Processes);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_EQ(processes_holding(token), 0);
}

// Threads are tasks too: as root no per-user limit stops them, and each
// takes one of the machine's process numbers. The cap counts them and ends
// the run, saying which cap it passed.
TEST_P(RunSupervisor, ARunThatMakesThreadsWithoutBoundIsStoppedAtItsTaskCap) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const auto begun = std::chrono::steady_clock::now();
  process::RunOptions options;
  options.timeout = kSafetyTimeout;
  // Small stacks, so the memory limit is not what stops them; 3,000 is
  // bounded on its own should the cap fail.
  const std::string script =
      "exec /usr/bin/python3 -c 'import threading, time\n"
      "threading.stack_size(65536)\n"
      "for i in range(3000): threading.Thread(target=time.sleep, args=(120,), daemon=True).start()\n"
      "print(\"all started\")\ntime.sleep(120)'";
  auto output = process::run(confined(script), options);
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_FALSE(output->timed_out);
  // Ended at the cap, or refused its next thread there and gave up: by its
  // group, which says so, or (a user's run in namespaces without a group)
  // by the kernel's task limit of the run's user namespace, which the
  // program reports itself.
  EXPECT_FALSE(output->status.success()) << output->stderr_bytes;
  const bool held_by_the_kernel = output->stderr_bytes.find("can't start new thread") != std::string::npos;
  EXPECT_TRUE(output->cap_reached == process::RunCap::Tasks || held_by_the_kernel) << output->stderr_bytes;
  EXPECT_EQ(output->stdout_bytes.find("all started"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
}

// The program's own end, however abrupt: the kernel closes the lifeline.
TEST_P(RunSupervisor, DaemonsEndWhenTheProgramDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying side re-runs this test in a new process with a folder of its
  // own: the folder and the sleep both use are named in the environment it
  // inherits.
  if (const char* shared = ::getenv("SUPERVISOR_TEST_ROOT")) {
    fs::remove_all(root_);  // made by SetUp in the dying process, unused
    root_ = shared;
  } else {
    ::setenv("SUPERVISOR_TEST_ROOT", root_.c_str(), 1);
    ::setenv("SUPERVISOR_TEST_SLEEP", unique_sleep().c_str(), 1);
  }
  const std::string sleep = ::getenv("SUPERVISOR_TEST_SLEEP");
  const fs::path started = root_ / "orphaned.started";
  EXPECT_EXIT(
      {
        auto child = process::Child::start(confined(daemons(3, started, sleep) + "; sleep 300"));
        for (int i = 0; i < 600 && lines_of(started) < 3; ++i) std::this_thread::sleep_for(10ms);
        std::_Exit(child.ok() && lines_of(started) == 3 ? 9 : 1);
      },
      testing::ExitedWithCode(9), "");
  ::unsetenv("SUPERVISOR_TEST_ROOT");
  ::unsetenv("SUPERVISOR_TEST_SLEEP");
  for (int i = 0; i < 500 && sleeping(sleep) > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sleeping(sleep), 0);
}

// A run's supervisor is a forked copy of a threaded program, its first
// process shares the supervisor's memory, and the child shares its
// parent's memory until its exec: a
// lock another thread held at the fork stays held in the copy for ever,
// and the copies are made without the C library's locking of its
// allocator around the fork. Here threads name themselves over and over,
// which in a sanitized build takes the sanitizer's lock of the program's
// threads (as every thread's start and end does, so runs started together
// met it), and others allocate and free without pause; no run may wait on
// either.
TEST_P(RunSupervisor, RunsStartWhileOtherThreadsHoldTheProgramsLocks) {
  constexpr int kRuns = 30;
  constexpr int kRenamers = 2;
  constexpr int kAllocators = 2;
  std::atomic<bool> stop{false};
  std::vector<std::thread> renamers;
  for (int i = 0; i < kRenamers; ++i) {
    renamers.emplace_back([&stop] {
      while (!stop.load()) ::prctl(PR_SET_NAME, "renamer");
    });
  }
  for (int i = 0; i < kAllocators; ++i) {
    renamers.emplace_back([&stop] {
      std::vector<std::unique_ptr<std::string>> held(64);
      for (size_t round = 0; !stop.load(); ++round) {
        held[round % held.size()] = std::make_unique<std::string>(64 + round % 4096, 'x');
      }
    });
  }
  std::atomic<int> done{0};
  std::vector<std::string> failures;
  std::thread runs([&] {
    for (int i = 0; i < kRuns; ++i) {
      auto output = process::run(confined("true"));
      if (!output.ok()) failures.push_back(output.error());
      ++done;
    }
  });
  // Stuck: no run has ended for the safety net's time (a loaded machine
  // makes each slow, never endless).
  auto last = std::chrono::steady_clock::now();
  for (int seen = 0; done.load() < kRuns && std::chrono::steady_clock::now() - last < kSafetyTimeout;) {
    std::this_thread::sleep_for(50ms);
    if (done.load() != seen) {
      seen = done.load();
      last = std::chrono::steady_clock::now();
    }
  }
  stop = true;
  for (auto& renamer : renamers) renamer.join();
  const bool stuck = done.load() < kRuns;
  // A supervisor stuck after its fork never ends by itself: ending the
  // test's children ends the starts that wait for them.
  while (stuck && done.load() < kRuns) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || close + 2 >= line.size()) continue;
      std::istringstream fields(line.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      if (fields >> state >> parent && parent == ::getpid()) ::kill(std::stoi(name), SIGKILL);
    }
    std::this_thread::sleep_for(100ms);
  }
  runs.join();
  EXPECT_FALSE(stuck) << "a run's start waited for ever on a lock held at its fork";
  EXPECT_TRUE(failures.empty()) << failures.front();
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, RunSupervisor, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
