/*
 * Checks the shape of generated ids and the replaceable clock. Both id tests cut a fixed-length
 * text into prefix and UUID and probe the UUID by character position; the time-ordered one also
 * compares neighbours and decodes the leading timestamp. The clock test installs its own time
 * source and has to put the real one back before it ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/ids.h"

namespace {

TEST(Ids, PrefixedVersionFourUuids) {
  auto a = ids::new_prefixed_id("task_run");
  auto b = ids::new_prefixed_id("task_run");
  EXPECT_NE(a, b);
  // Nine characters of prefix and underscore plus 36 of UUID make 45. Stopping here on a mismatch
  // keeps the index reads below in bounds.
  ASSERT_EQ(a.size(), 45u);
  EXPECT_EQ(a.substr(0, 9), "task_run_");
  auto uuid = a.substr(9);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[14], '4');
  // Position 19 carries the UUID variant, whose top bits 10 leave only 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  for (char c : uuid) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
}

TEST(Ids, TimeOrderedIdsAreVersionSevenAndSortInTheOrderMade) {
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // Far more than one millisecond's counter holds, so ids made past it
  // carry on in order too.
  std::vector<std::string> made;
  for (int i = 0; i < 20000; ++i) made.push_back(ids::new_time_ordered_id("chunk"));
  for (size_t i = 1; i < made.size(); ++i) ASSERT_LT(made[i - 1], made[i]) << i;
  const std::string& first = made.front();
  ASSERT_EQ(first.size(), 42u);
  EXPECT_EQ(first.substr(0, 6), "chunk_");
  const std::string uuid = first.substr(6);
  EXPECT_EQ(uuid[8], '-');
  EXPECT_EQ(uuid[13], '-');
  EXPECT_EQ(uuid[14], '7');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  for (char c : uuid) EXPECT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f'));
  // The first 48 bits are the time it was made, in milliseconds.
  const int64_t stamp = std::stoll(uuid.substr(0, 8) + uuid.substr(9, 4), nullptr, 16);
  EXPECT_GE(stamp, before);
  EXPECT_LT(stamp, before + 60'000);
}

TEST(Clock, TestClockOverridesAndRestores) {
  util::set_clock_for_testing([] { return int64_t{42}; });
  EXPECT_EQ(util::now_ms(), 42);
  // An empty function brings back real time; otherwise later tests would still read 42.
  util::set_clock_for_testing({});
  EXPECT_GT(util::now_ms(), int64_t{1'600'000'000'000});
}

}  // namespace
