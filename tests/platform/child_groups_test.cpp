// The registry of live child process groups and the program's way out:
// every group gets SIGTERM, a grace, then SIGKILL, and no launch gets past
// the stop.
#include "platform/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"

namespace {

using namespace std::chrono_literals;

bool is_recorded(pid_t group) {
  auto groups = child_groups::recorded();
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The number of processes of `group` that are not zombies.
int live_members(pid_t group) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 2, "%c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') ++count;
  }
  return count;
}

bool wait_for_members(pid_t group, int count) {
  for (int i = 0; i < 500; ++i) {
    if (live_members(group) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

process::Child start(const std::string& script) {
  process::StdioSetup quiet{process::Stdio::Null, process::Stdio::Null, process::Stdio::Null};
  auto child = process::Child::start(process::Command({"sh", "-c", script}), quiet);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  return std::move(child).value();
}

TEST(ChildGroups, AGroupIsRecordedFromItsStartUntilItsLeaderIsReapedAndItIsEmpty) {
  auto child = start("exec sleep 300");
  const pid_t group = child.pid();
  EXPECT_TRUE(is_recorded(group));
  ASSERT_TRUE(child.kill().ok());
  ASSERT_TRUE(child.wait().ok());
  EXPECT_FALSE(is_recorded(group));

  // A leader that leaves a member behind: the group stays the program's to
  // stop until that member is gone.
  auto parent = start("sleep 300 & exit 0");
  const pid_t lingering = parent.pid();
  ASSERT_TRUE(parent.wait().ok());
  ASSERT_TRUE(wait_for_members(lingering, 1));
  EXPECT_TRUE(is_recorded(lingering));
  EXPECT_TRUE(child_groups::has_live_member(lingering));
  ::kill(-lingering, SIGKILL);
  for (int i = 0; i < 500 && child_groups::has_live_member(lingering); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(child_groups::has_live_member(lingering));

  // A child handed over (the desktop opener's) is not the program's to stop.
  auto handed = start("exec sleep 300");
  const pid_t handed_group = handed.pid();
  handed.release();
  EXPECT_FALSE(is_recorded(handed_group));
  ::kill(-handed_group, SIGKILL);
  int raw = 0;
  ::waitpid(handed_group, &raw, 0);  // released: reaping is ours now
}

// Runs the way out in this process and answers what went wrong (empty: all
// well). The stop is for good, so it runs in a process of its own.
std::string stop_everything() {
  std::string wrong;
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) wrong += what + "\n";
  };
  auto polite = start("exec sleep 300");
  auto family = start("sleep 300 & wait");              // dies of SIGTERM with its child
  auto stubborn = start("trap '' TERM; sleep 300 & wait");  // both ignore SIGTERM
  expect(wait_for_members(family.pid(), 2) && wait_for_members(stubborn.pid(), 2), "the children did not start");

  auto report = child_groups::stop_all(300ms);
  expect(report.groups == 3, "groups stopped: " + std::to_string(report.groups));
  expect(report.killed == 1, "groups that needed SIGKILL: " + std::to_string(report.killed));
  for (pid_t group : {polite.pid(), family.pid(), stubborn.pid()}) {
    expect(live_members(group) == 0, "group " + std::to_string(group) + " outlived the stop");
  }
  auto polite_end = polite.wait();
  expect(polite_end.ok() && polite_end->signal == SIGTERM, "the polite child was not ended by SIGTERM");
  auto stubborn_end = stubborn.wait();
  expect(stubborn_end.ok() && stubborn_end->signal == SIGKILL, "the stubborn child was not killed");

  auto late = process::Child::start(process::Command({"true"}));
  expect(!late.ok() && late.error() == child_groups::kEndingText, "a launch after the stop was not refused");
  auto ran = process::run(process::Command({"true"}));
  expect(!ran.ok(), "a run after the stop was not refused");
  return wrong;
}

TEST(ChildGroupsDeathTest, TheWayOutStopsEveryGroupTermFirstThenKillAndRefusesLaterLaunches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string wrong = stop_everything();
        std::fputs(wrong.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(wrong.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
