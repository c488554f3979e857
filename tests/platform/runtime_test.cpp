#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <vector>

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

TEST(Runtime, LongTasksDoNotStarveShortOnes) {
  // More blocked tasks than the pool keeps at rest: the pool must grow.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const size_t blockers = runtime::kMinWorkers * 4;
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < blockers; ++i) {
    runtime::spawn([released, &finished] {
      released.wait();
      ++finished;
    });
  }
  auto short_task = runtime::spawn_blocking([] { return 42; });
  ASSERT_EQ(short_task.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(short_task.get(), 42);

  release.set_value();
  auto all_done = runtime::spawn_blocking([&finished, blockers] {
    while (finished.load() < blockers) runtime::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  ASSERT_EQ(all_done.wait_for(kPatience), std::future_status::ready);
}

TEST(Runtime, ExceptionsReachTheFutureOrStayInThePool) {
  auto failing = runtime::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  // A detached task that throws must not end the process or stop the pool.
  runtime::spawn([] { throw std::runtime_error("detached boom"); });
  EXPECT_EQ(runtime::block_on([] { return std::string("still running"); }), "still running");
}

}  // namespace
