/*
 * Checks the date and time skill on two levels. format_iso and datetime_text get a fixed instant
 * with a chosen fraction and offset, so their output is compared exactly. Calls through the
 * dispatcher read the real clock, so they are matched against patterns or bracketed by two clock
 * readings.
 */
#include "skills/builtins/datetime.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"

namespace {

using skills::builtins::LocalInstant;

// 2024-03-05 06:07:08 UTC.
constexpr int64_t kInstant = 1709618828;

Result<std::string> datetime(const json& arguments, bool is_zh = false) {
  sqlite::Connection unused;
  skills::SkillRecord skill;
  skill.name = "datetime";
  return skills::builtins::dispatch_builtin(unused, "session_x", skill, arguments, std::nullopt, "req", is_zh);
}

TEST(DateTime, IsoFormKeepsTheFractionOnlyWhenThereIsOne) {
  struct Case {
    int32_t nanos;
    int32_t offset;
    std::string iso;
  };
  // The fraction has three, six or nine digits, the fewest that lose nothing: 120000000 ns prints
  // as .120, not .12. Offsets are seconds east of UTC and shift the printed time, so 06:07:08 at
  // +05:45 reads 11:52:08.
  const std::vector<Case> cases = {
      {0, 0, "2024-03-05T06:07:08+00:00"},
      {120000000, 0, "2024-03-05T06:07:08.120+00:00"},
      {123456000, 0, "2024-03-05T06:07:08.123456+00:00"},
      {123456789, 0, "2024-03-05T06:07:08.123456789+00:00"},
      {1, 0, "2024-03-05T06:07:08.000000001+00:00"},
      {0, 8 * 3600, "2024-03-05T14:07:08+08:00"},
      {0, 5 * 3600 + 45 * 60, "2024-03-05T11:52:08+05:45"},
      // A negative offset can move the date back a day.
      {0, -(9 * 3600 + 30 * 60), "2024-03-04T20:37:08-09:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(skills::builtins::format_iso(LocalInstant{kInstant, c.nanos, c.offset}), c.iso);
  }
}

TEST(DateTime, AnswersTheRequestedForm) {
  const LocalInstant instant{kInstant, 987654321, -5 * 3600};
  struct Case {
    std::string format;
    bool is_zh;
    std::string answer;
  };
  // Milliseconds are cut, not rounded: 987654321 ns gives 987. The timestamp ignores the offset,
  // and the human form leaves the fraction out of its clock time. An unknown form such as "unix"
  // gets the human one.
  const std::vector<Case> cases = {
      {"timestamp", false, "1709618828987"},
      {"iso", false, "2024-03-05T01:07:08.987654321-05:00"},
      {"human", false, "2024-03-05 01:07:08 -05:00, Unix millisecond timestamp 1709618828987"},
      {"human", true, "2024-03-05 01:07:08 -05:00，Unix 毫秒时间戳 1709618828987"},
      {"unix", false, "2024-03-05 01:07:08 -05:00, Unix millisecond timestamp 1709618828987"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(skills::builtins::datetime_text(instant, c.format, c.is_zh), c.answer);
  }
}

TEST(DateTime, ReadsTheFormatArgumentLoosely) {
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?[+-]\d\d:\d\d)");
  const std::regex human(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d\d:\d\d, Unix millisecond timestamp \d+)");
  struct Case {
    json arguments;
    const std::regex* form;
  };
  // Case and surrounding white space do not matter, including the ideographic space. A wrong type,
  // an unknown word, a missing key or arguments that are not an object fall back to the human form
  // without an error.
  const std::vector<Case> cases = {
      {json{{"format", " ISO "}}, &iso},     {json{{"format", "Iso\u3000"}}, &iso},
      {json{{"format", 5}}, &human},          {json{{"format", "unix"}}, &human},
      {json::object(), &human},               {json::array({"iso"}), &human},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = datetime(c.arguments);
    ASSERT_TRUE(answer.ok());
    EXPECT_TRUE(std::regex_match(answer.value(), *c.form)) << answer.value();
  }

  // The skill reads the clock between these two readings, so its millisecond value must lie
  // between them, bounds included.
  int64_t before = util::now_ms();
  auto stamp = datetime(json{{"format", "TIMESTAMP"}});
  int64_t after = util::now_ms();
  ASSERT_TRUE(stamp.ok());
  int64_t value = std::stoll(stamp.value());
  EXPECT_GE(value, before);
  EXPECT_LE(value, after);
}

}  // namespace
