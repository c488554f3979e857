// A confined run's processes end with the run: daemons that left its
// process group, a time-out, a dropped child, the program's own end, and a
// run that forks without bound.
#include "platform/run_supervisor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/confinement.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A safety net only: no test relies on it to pass.
constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

// Starts `count` daemons the way a program detaches one: a new session, a
// double fork, the middle process gone; each writes its id to `pids`.
std::string daemons(int count, const fs::path& pids) {
  return "i=0; while [ $i -lt " + std::to_string(count) + " ]; do setsid sh -c 'sleep 300 & echo $! >> \"" +
         pids.string() + "\"' ; i=$((i+1)); done";
}

std::vector<pid_t> read_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Processes whose command line holds `token`.
int processes_holding(const std::string& token) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string line(std::istreambuf_iterator<char>(in), {});
    if (line.find(token) != std::string::npos && alive(std::stoi(name))) ++found;
  }
  return found;
}

class RunSupervisor : public testing::Test {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    root_ = fs::temp_directory_path() / ("supervisor-test-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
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

TEST_F(RunSupervisor, DetachedDaemonsEndWhenTheRunEndsOrTimesOut) {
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
    const fs::path pids = root_ / (std::string(c.what) + ".pids");
    process::RunOptions options;
    options.timeout = c.timeout;
    auto output = process::run(confined(daemons(20, pids) + c.tail), options);
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->timed_out, c.timeout != kSafetyTimeout) << c.what;
    const auto started = read_pids(pids);
    // A loaded machine may not start them all before the time-out.
    if (c.tail.empty()) {
      EXPECT_EQ(started.size(), 20U) << c.what;
    } else {
      EXPECT_FALSE(started.empty()) << c.what;
    }
    for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << c.what << ": daemon " << pid << " outlived its run";
  }
}

TEST_F(RunSupervisor, TheExitStatusIsTheChildsAndAMissingProgramFailsTheStart) {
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
}

TEST_F(RunSupervisor, ADroppedChildTakesItsDaemonsWithIt) {
  const fs::path pids = root_ / "dropped.pids";
  std::vector<pid_t> started;
  {
    auto child = process::Child::start(confined(daemons(3, pids) + "; sleep 300"));
    ASSERT_TRUE(child.ok()) << child.error();
    for (int i = 0; i < 600 && read_pids(pids).size() < 3; ++i) std::this_thread::sleep_for(10ms);
    started = read_pids(pids);
  }
  ASSERT_EQ(started.size(), 3U);
  for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << pid;
}

// What child_groups::stop_all sends at the program's end.
TEST_F(RunSupervisor, ASupervisorToldToStopTakesItsDaemonsWithIt) {
  const fs::path pids = root_ / "stopped.pids";
  auto child = process::Child::start(confined(daemons(3, pids) + "; sleep 300"));
  ASSERT_TRUE(child.ok()) << child.error();
  for (int i = 0; i < 600 && read_pids(pids).size() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::kill(-child->pid(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status->signal, SIGKILL);
  const auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 3U);
  for (pid_t pid : started) EXPECT_FALSE(alive(pid)) << pid;
}

TEST_F(RunSupervisor, ARunThatForksWithoutBoundIsStoppedAtItsLimit) {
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
  EXPECT_EQ(output->status.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 30s);
  EXPECT_EQ(processes_holding(token), 0);
}

// The program's own end, however abrupt: the kernel closes the lifeline.
TEST_F(RunSupervisor, DaemonsEndWhenTheProgramDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying side re-runs this test in a new process with a folder of its
  // own: the folder both use is named in the environment it inherits.
  if (const char* shared = ::getenv("SUPERVISOR_TEST_ROOT")) {
    fs::remove_all(root_);  // made by SetUp in the dying process, unused
    root_ = shared;
  } else {
    ::setenv("SUPERVISOR_TEST_ROOT", root_.c_str(), 1);
  }
  const fs::path pids = root_ / "orphaned.pids";
  EXPECT_EXIT(
      {
        auto child = process::Child::start(confined(daemons(3, pids) + "; sleep 300"));
        for (int i = 0; i < 600 && read_pids(pids).size() < 3; ++i) std::this_thread::sleep_for(10ms);
        std::_Exit(child.ok() && read_pids(pids).size() == 3 ? 9 : 1);
      },
      testing::ExitedWithCode(9), "");
  ::unsetenv("SUPERVISOR_TEST_ROOT");
  const auto started = read_pids(pids);
  ASSERT_EQ(started.size(), 3U);
  for (pid_t pid : started) {
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid)) << pid;
  }
}

}  // namespace
