// Next run times as a table: each trigger against a fixed moment in a zone of
// fixed offset, then the days on which a zone with daylight saving changes
// its offset; plus the error keys and the time-of-day reader.
#include <gtest/gtest.h>

#include "task_fixture.h"
#include "tasks/schedule.h"

namespace tasks_test {
namespace {

using tasks::schedule::next_run_at;

// Gives `next_run_at` a trigger, a configuration text and a moment, and compares the answer in
// milliseconds with a time that `wall` builds from a wall clock and a written-out UTC offset.
// Because each expected time names its own offset, it does not lean on the zone rules being
// tested. Calendar triggers work in local time, so each test sets the zone before its first call.
// An answer without a value means that the task has no next run, which is a valid result and not
// an error.
constexpr const char* kFixedZone = "CST-8";  // UTC+8 all year
constexpr int kFixed = 8;
// Daylight time runs from the second Sunday in March to the first Sunday in November, changing at
// 02:00 local time.
constexpr const char* kDstZone = "EST5EDT,M3.2.0,M11.1.0";  // US Eastern rules
// Offsets for `wall`, with the opposite sign to the number in the zone string. A row has to pick
// the one in force at its own moment, so the two sides of a change day differ.
constexpr int kEst = -5;
constexpr int kEdt = -4;

// The texts are borrowed, not copied. Two interval rows point into strings built on the spot,
// which live only until the end of the `expect_cases` call that holds them; a table kept in a
// variable would be left with dangling pointers.
struct Case {
  const char* what;
  const char* trigger;
  const char* config;
  int64_t now;
  std::optional<int64_t> expected;
};

// Wednesday 10 April 2024, UTC+8.
const int64_t kWed0800 = wall(2024, 4, 10, 8, 0, kFixed);

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto next = next_run_at(c.trigger, c.config, c.now);
    // Leaves this helper at the first error, so later rows are not tried, while a wrong time is
    // noted and the loop goes on.
    ASSERT_TRUE(next.ok()) << c.what << ": " << next.error();
    EXPECT_EQ(next.value(), c.expected) << c.what;
  }
}

// A calendar time has to lie strictly after `now`: at 09:00 sharp the daily answer is tomorrow,
// one millisecond earlier it is today. Numbers out of range are pulled to the nearest valid one,
// so weekday -3 is Monday, 9 is Sunday, and day 31 is 30 in April and 29 in February 2024. A value
// of the wrong JSON type counts as absent instead: weekday 3.0 gives the default Monday, 15 April,
// and not Wednesday.
TEST(NextRun, CalendarTriggersInAFixedZone) {
  ScopedTimeZone zone(kFixedZone);
  // Interval rows count from `now` in this unit. Minutes are raised to at least 5 and hours to at
  // least 1, and 99999 hours are cut to 8760, which is 365 days. A `startAt` still ahead is the
  // answer by itself, even with an `endAt` long past. Otherwise `endAt` is inclusive: a candidate
  // exactly on it stands, and one a millisecond later gives no next run.
  const int64_t min = 60000;
  expect_cases({
      {"daily before the time, blanks around the type", " daily ", "", kWed0800, wall(2024, 4, 10, 9, 0, kFixed)},
      {"daily exactly at the time goes to tomorrow", "daily", "{}", wall(2024, 4, 10, 9, 0, kFixed),
       wall(2024, 4, 11, 9, 0, kFixed)},
      {"daily one ms before the time", "daily", "{}", wall(2024, 4, 10, 9, 0, kFixed) - 1,
       wall(2024, 4, 10, 9, 0, kFixed)},
      {"daily with a one-digit hour", "daily", R"({"time":"9:05"})", kWed0800, wall(2024, 4, 10, 9, 5, kFixed)},
      {"daily with a blank after the colon", "daily", R"({"time":" 7: 30 "})", kWed0800,
       wall(2024, 4, 11, 7, 30, kFixed)},
      {"daily time given as a number counts as absent", "daily", R"({"time":900})", kWed0800,
       wall(2024, 4, 10, 9, 0, kFixed)},
      {"weekly Wednesday 10:00 before the time", "weekly", R"({"weekday":3,"time":"10:00"})",
       wall(2024, 4, 10, 9, 59, kFixed), wall(2024, 4, 10, 10, 0, kFixed)},
      {"weekly Wednesday 10:00 at the time", "weekly", R"({"weekday":3,"time":"10:00"})",
       wall(2024, 4, 10, 10, 0, kFixed), wall(2024, 4, 17, 10, 0, kFixed)},
      {"weekly Wednesday from a Thursday", "weekly", R"({"weekday":3,"time":"10:00"})",
       wall(2024, 4, 11, 12, 0, kFixed), wall(2024, 4, 17, 10, 0, kFixed)},
      {"weekday 0 is Monday", "weekly", R"({"weekday":0})", kWed0800, wall(2024, 4, 15, 9, 0, kFixed)},
      {"weekday -3 is Monday", "weekly", R"({"weekday":-3})", kWed0800, wall(2024, 4, 15, 9, 0, kFixed)},
      {"weekday 9 is Sunday", "weekly", R"({"weekday":9})", kWed0800, wall(2024, 4, 14, 9, 0, kFixed)},
      {"weekday 3.0 is absent", "weekly", R"({"weekday":3.0})", kWed0800, wall(2024, 4, 15, 9, 0, kFixed)},
      {"weekday as text is absent", "weekly", R"({"weekday":"3"})", kWed0800, wall(2024, 4, 15, 9, 0, kFixed)},
      {"monthly 31 in April is the 30th", "monthly", R"({"day":31,"time":"09:00"})", kWed0800,
       wall(2024, 4, 30, 9, 0, kFixed)},
      {"monthly 31 after April 30's time is May 31", "monthly", R"({"day":31})", wall(2024, 4, 30, 10, 0, kFixed),
       wall(2024, 5, 31, 9, 0, kFixed)},
      {"monthly day 0 is the 1st", "monthly", R"({"day":0})", kWed0800, wall(2024, 5, 1, 9, 0, kFixed)},
      {"monthly 31 on New Year's Eve goes to next January", "monthly", R"({"day":31,"time":"08:00"})",
       wall(2024, 12, 31, 9, 0, kFixed), wall(2025, 1, 31, 8, 0, kFixed)},
      {"monthly 30 in a leap February", "monthly", R"({"day":30})", wall(2024, 2, 10, 9, 0, kFixed),
       wall(2024, 2, 29, 9, 0, kFixed)},
      {"monthly 30 in a common February", "monthly", R"({"day":30})", wall(2023, 2, 10, 9, 0, kFixed),
       wall(2023, 2, 28, 9, 0, kFixed)},
      {"monthly 29 in 2100, not a leap year", "monthly", R"({"day":29})", wall(2100, 2, 10, 9, 0, kFixed),
       wall(2100, 2, 28, 9, 0, kFixed)},
      {"monthly 29 in 2000, a leap year", "monthly", R"({"day":29})", wall(2000, 2, 10, 9, 0, kFixed),
       wall(2000, 2, 29, 9, 0, kFixed)},
      {"monthly from January 31 to the end of a leap February", "monthly", R"({"day":31})",
       wall(2024, 1, 31, 10, 0, kFixed), wall(2024, 2, 29, 9, 0, kFixed)},
      {"manual never runs", "manual", R"({"runAt":5})", kWed0800, std::nullopt},
      {"once_at keeps a past runAt", "once_at", R"({"runAt":0})", kWed0800, 0},
      {"once_at with runAt as text", "once_at", R"({"runAt":"5"})", kWed0800, std::nullopt},
      {"interval default", "interval", "{}", kWed0800, kWed0800 + 60 * min},
      {"interval of 2 hours", "interval", R"({"every":2,"unit":"hours"})", kWed0800, kWed0800 + 120 * min},
      {"interval of 2 minutes is raised to 5", "interval", R"({"every":2})", kWed0800, kWed0800 + 5 * min},
      {"interval of 0 hours is raised to 1", "interval", R"({"every":0,"unit":"hours"})", kWed0800,
       kWed0800 + 60 * min},
      {"interval hours are capped at a year", "interval", R"({"every":99999,"unit":"hours"})", kWed0800,
       kWed0800 + 8760 * 60 * min},
      {"interval unit Hours counts minutes", "interval", R"({"every":30,"unit":"Hours"})", kWed0800,
       kWed0800 + 30 * min},
      {"interval every as text falls back to intervalMinutes", "interval", R"({"every":"30","intervalMinutes":30})",
       kWed0800, kWed0800 + 30 * min},
      {"interval minutes as a float count as absent", "interval", R"({"intervalMinutes":1e3})", kWed0800,
       kWed0800 + 60 * min},
      {"interval startAt in the future wins over endAt", "interval", R"({"startAt":2000000000000,"endAt":5})",
       kWed0800, 2000000000000},
      {"interval ending exactly at the candidate", "interval",
       (R"({"intervalMinutes":30,"endAt":)" + std::to_string(kWed0800 + 30 * min) + "}").c_str(), kWed0800,
       kWed0800 + 30 * min},
      {"interval ending one ms before the candidate", "interval",
       (R"({"intervalMinutes":30,"endAt":)" + std::to_string(kWed0800 + 30 * min - 1) + "}").c_str(), kWed0800,
       std::nullopt},
  });
}

TEST(NextRun, DaylightSavingChangeDays) {
  ScopedTimeZone zone(kDstZone);
  // 2024: clocks go 02:00 -> 03:00 on 10 March and 02:00 -> 01:00 on 3 November.
  const int64_t march10_0100 = wall(2024, 3, 10, 1, 0, kEst);
  // Midnight comes before the 02:00 change, so this day still begins in daylight time.
  const int64_t nov3_0000 = wall(2024, 11, 3, 0, 0, kEdt);
  // On 10 March 02:30 does not exist and on 3 November 01:30 comes twice; a daily task answers
  // both with `now` plus 24 hours. Daily and weekly steps are whole 24-hour days, not calendar
  // days: 9 March 09:00 EST plus 24 hours is 10 March 10:00 EDT, and plus 48 hours is Monday 10:00
  // EDT. Monthly sets the wall clock on the target date instead, so 15 March keeps 09:00, and a
  // time in the gap moves on to 10 April.
  expect_cases({
      {"a daily time in today's gap runs 24 hours from now", "daily", R"({"time":"02:30"})", march10_0100,
       march10_0100 + tasks::schedule::kDayMs},
      {"a daily time in today's fold runs 24 hours from now", "daily", R"({"time":"01:30"})", nov3_0000,
       nov3_0000 + tasks::schedule::kDayMs},
      {"a passed daily time moves by 24 hours across spring-forward", "daily", R"({"time":"09:00"})",
       wall(2024, 3, 9, 10, 0, kEst), wall(2024, 3, 10, 10, 0, kEdt)},
      {"a passed daily time moves by 24 hours across fall-back", "daily", R"({"time":"09:00"})",
       wall(2024, 11, 2, 10, 0, kEdt), wall(2024, 11, 3, 8, 0, kEst)},
      {"a daily time later on the change day keeps its wall clock", "daily", R"({"time":"09:00"})", march10_0100,
       wall(2024, 3, 10, 9, 0, kEdt)},
      {"weekly days ahead are counted in 24-hour steps", "weekly", R"({"weekday":1,"time":"09:00"})",
       wall(2024, 3, 9, 12, 0, kEst), wall(2024, 3, 11, 10, 0, kEdt)},
      {"a monthly time in this month's gap falls to the next month", "monthly", R"({"day":10,"time":"02:30"})",
       wall(2024, 3, 1, 12, 0, kEst), wall(2024, 4, 10, 2, 30, kEdt)},
      {"a monthly time on the far side of the change", "monthly", R"({"day":15,"time":"09:00"})",
       wall(2024, 3, 1, 12, 0, kEst), wall(2024, 3, 15, 9, 0, kEdt)},
  });
}

TEST(NextRun, ErrorKeysComeInTheirOrder) {
  ScopedTimeZone zone(kFixedZone);
  struct ErrorCase {
    const char* trigger;
    const char* config;
    const char* key;
  };
  // The configuration is parsed before the trigger is looked at, so `bogus` with `[]` or `{`
  // reports the configuration. Trigger names are matched by case. A time needs one colon, an hour
  // up to 23 in at most two digits and a minute up to 59; an empty text is an error, unlike a time
  // given as a number, which falls back to 09:00.
  const std::vector<ErrorCase> cases = {
      {"Daily", "{}", "tasks.unsupportedTrigger"},
      {"hourly", "{}", "tasks.unsupportedTrigger"},
      {"daily", "[]", "tasks.jsonObjectRequired"},
      {"bogus", "[]", "tasks.jsonObjectRequired"},
      {"daily", "null", "tasks.jsonObjectRequired"},
      {"bogus", "{", "tasks.invalidJson"},
      {"daily", "{} {}", "tasks.invalidJson"},
      {"daily", R"({"time":"24:00"})", "tasks.invalidTime"},
      {"daily", R"({"time":"09:60"})", "tasks.invalidTime"},
      {"daily", R"({"time":"09:00:00"})", "tasks.invalidTime"},
      {"daily", R"({"time":"0900"})", "tasks.invalidTime"},
      {"daily", R"({"time":""})", "tasks.invalidTime"},
      {"daily", R"({"time":"009:00"})", "tasks.invalidTime"},
      {"weekly", R"({"weekday":3,"time":"25:99"})", "tasks.invalidTime"},
      {"monthly", R"({"time":"ab:cd"})", "tasks.invalidTime"},
  };
  for (const auto& c : cases) {
    // The moment plays no part in the outcome, since each row has to fail before a time is worked
    // out.
    auto next = next_run_at(c.trigger, c.config, kWed0800);
    ASSERT_FALSE(next.ok()) << c.trigger << " " << c.config;
    EXPECT_EQ(next.error(), c.key) << c.trigger << " " << c.config;
  }
}

}  // namespace
}  // namespace tasks_test
