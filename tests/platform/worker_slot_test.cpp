#include "app/worker_slot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

process::Child start_sleeper() {
  auto child = process::Child::start(process::Command({"sleep", "300"}));
  EXPECT_TRUE(child.ok());
  return std::move(child).value();
}

bool exists(pid_t pid) { return std::ifstream("/proc/" + std::to_string(pid) + "/stat").good(); }

bool is_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(WorkerSlot, ReplacingClearingAndDroppingStopTheHeldChild) {
  pid_t first, second, third;
  {
    WorkerSlot slot("feishu_ws");
    EXPECT_FALSE(slot.pid().has_value());
    auto a = start_sleeper();
    first = a.pid();
    ASSERT_TRUE(slot.replace(std::move(a)).ok());
    EXPECT_EQ(slot.pid(), first);

    auto b = start_sleeper();
    second = b.pid();
    ASSERT_TRUE(slot.replace(std::move(b)).ok());
    EXPECT_FALSE(exists(first)) << "replaced child still there";
    EXPECT_TRUE(exists(second));

    ASSERT_TRUE(slot.clear().ok());
    EXPECT_FALSE(exists(second));
    EXPECT_FALSE(slot.pid().has_value());

    auto c = start_sleeper();
    third = c.pid();
    ASSERT_TRUE(slot.replace(std::move(c)).ok());
  }
  EXPECT_FALSE(exists(third)) << "dropping the slot left its child";
}

TEST(WorkerSlot, ChildThatAlreadyExitedIsReapedQuietly) {
  WorkerSlot slot("wechat_personal");
  auto child = process::Child::start(process::Command({"true"}));
  ASSERT_TRUE(child.ok());
  pid_t pid = child->pid();
  ASSERT_TRUE(slot.replace(std::move(child).value()).ok());
  // Exited but not yet reaped: the stop must only reap it.
  for (int i = 0; i < 1000 && !is_zombie(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(is_zombie(pid));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(slot.clear().ok());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(exists(pid));
}

TEST(WorkerSlot, PoisonedSlotRefusesAndStopsTheNewChild) {
  WorkerSlot slot("feishu_ws");
  EXPECT_THROW((void)slot.with_child([](process::Child*) { throw std::runtime_error("fault inside"); }),
               std::runtime_error);
  auto child = start_sleeper();
  pid_t pid = child.pid();
  auto replaced = slot.replace(std::move(child));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), kPoisonedLock);
  EXPECT_FALSE(exists(pid));
}

// The program's end closes the slots: the worker goes, and a launch that was
// still under way cannot leave a new one running after the program.
TEST(WorkerSlot, ClosingStopsTheHeldChildAndEveryLaterOne) {
  WorkerSlot slot("wechat_personal");
  auto held = start_sleeper();
  pid_t first = held.pid();
  ASSERT_TRUE(slot.replace(std::move(held)).ok());
  slot.close();
  EXPECT_FALSE(exists(first)) << "closing left the worker running";
  EXPECT_FALSE(slot.pid().has_value());

  auto late = start_sleeper();
  pid_t second = late.pid();
  auto replaced = slot.replace(std::move(late));
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "the program is ending");
  EXPECT_FALSE(exists(second)) << "a worker started after closing kept running";
  EXPECT_TRUE(slot.clear().ok()) << "emptying a closed slot is no failure";
}

}  // namespace
