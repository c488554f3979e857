#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/ids.h"

namespace {

TEST(Ids, PrefixedVersionFourUuids) {
  auto a = ids::new_prefixed_id("task_run");
  auto b = ids::new_prefixed_id("task_run");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 45u);
  EXPECT_EQ(a.substr(0, 9), "task_run_");
  auto uuid = a.substr(9);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  for (char c : uuid) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
}

TEST(Clock, TestClockOverridesAndRestores) {
  util::set_clock_for_testing([] { return int64_t{42}; });
  EXPECT_EQ(util::now_ms(), 42);
  util::set_clock_for_testing({});
  EXPECT_GT(util::now_ms(), int64_t{1'600'000'000'000});
}

}  // namespace
