// One program per data folder: the lock, the hand-over to the holder and the
// failures a later start reports.
#include "startup/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/command_state_test.h"

namespace {

using namespace std::chrono_literals;

// Answers later starts on the holder's listener until stopped, the way the
// main loop's watch does.
class Answering {
 public:
  explicit Answering(instance::Claim& claim)
      : thread_([this, &claim] {
          while (!stop_.load()) {
            pollfd ready{claim.listener(), POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0) shown_ += claim.answer_waiting_starts();
          }
        }) {}
  ~Answering() {
    stop_ = true;
    thread_.join();
  }
  int shown() const { return shown_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> shown_{0};
  std::thread thread_;
};

TEST(SingleInstance, ALaterStartOnTheSameFolderHandsOverToTheFirst) {
  support::TempDir dir;
  auto folder = dir.path() / "data" / "veltrin";  // made on the way
  auto first = instance::Claim::take(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->first());
  ASSERT_GE(first->listener(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder / instance::kLockFileName));

  {
    Answering answering(*first);
    for (int i = 0; i < 2; ++i) {
      auto later = instance::Claim::take(folder, 10s);
      ASSERT_TRUE(later.ok()) << later.error();
      EXPECT_FALSE(later->first());
    }
    // The holder counts a start once it has answered it: allow it that moment.
    for (int i = 0; i < 500 && answering.shown() < 2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(answering.shown(), 2) << "the holder was not asked to show its window each time";

    // Another folder is another program's business.
    auto elsewhere = instance::Claim::take(dir.path() / "other", 10s);
    ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
    EXPECT_TRUE(elsewhere->first());
  }

  // The lock goes with its holder, however it ends.
  first = fail("gone");
  auto next = instance::Claim::take(folder);
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->first());
}

TEST(SingleInstance, AHolderThatNeverAnswersEndsTheLaterStartWithAReason) {
  support::TempDir dir;
  auto folder = dir.path() / "veltrin";
  auto first = instance::Claim::take(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  // Nobody answers on the holder's side.
  auto later = instance::Claim::take(folder, 300ms);
  ASSERT_FALSE(later.ok());
  EXPECT_NE(later.error().find("another Veltrin is using"), std::string::npos) << later.error();
  EXPECT_NE(later.error().find("did not answer"), std::string::npos) << later.error();
}

TEST(SingleInstance, AFolderThatCannotBeMadeFailsWithTheSystemText) {
  support::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto claim = instance::Claim::take(dir.path() / "file" / "veltrin");
  ASSERT_FALSE(claim.ok());
  EXPECT_NE(claim.error().find("Not a directory"), std::string::npos) << claim.error();
}

// The lock belongs to the folder, not to the path text: a start that reaches
// the same folder another way (a link, a renamed parent) finds the lock taken
// and must find its holder too.
TEST(SingleInstance, AStartThroughAnotherPathToTheFolderHandsOverToo) {
  support::TempDir dir;
  auto folder = dir.path() / "data" / "veltrin";
  auto first = instance::Claim::take(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->first());
  Answering answering(*first);
  auto hands_over = [](const std::filesystem::path& other) {
    auto later = instance::Claim::take(other, 10s);
    ASSERT_TRUE(later.ok()) << other << ": " << later.error();
    EXPECT_FALSE(later->first()) << other;
  };
  std::filesystem::create_directory_symlink(folder, dir.path() / "link");
  hands_over(dir.path() / "link");
  std::filesystem::rename(dir.path() / "data", dir.path() / "moved");
  hands_over(dir.path() / "moved" / "veltrin");
  EXPECT_LT(instance::socket_name(~dev_t{0}, ~ino_t{0}).size(), 100u) << "must fit a socket address";
}

}  // namespace
