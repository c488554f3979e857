// When a task runs next: its trigger type and trigger configuration, read
// against a moment called now in the machine's local time zone. Pure
// functions of their inputs and of TZ; no table is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tasks::schedule {

/// A time of day; seconds are always 0.
struct TimeOfDay {
  int hour = 9;
  int minute = 0;
};

inline constexpr int64_t kDayMs = 86400000;
inline constexpr int64_t kWeekMs = 7 * kDayMs;

/// The trimmed trigger type when it is exactly one of "manual", "once_at",
/// "daily", "weekly", "monthly" or "interval"; else "tasks.unsupportedTrigger".
Result<std::string> validate_trigger_type(std::string_view text);

/// "H:MM" / "HH:MM" after trimming (blanks allowed right after the colon,
/// nothing after the minute); else "tasks.invalidTime".
Result<TimeOfDay> parse_time(std::string_view text);

/// The next run time in ms, none for no next run, or an untranslated key:
/// "tasks.invalidJson", "tasks.jsonObjectRequired" (the configuration is
/// checked first), "tasks.unsupportedTrigger", "tasks.invalidTime".
Result<std::optional<int64_t>> next_run_at(std::string_view trigger_type, std::string_view trigger_config,
                                           int64_t now_ms);

/// Today at `time` if that is later than now, else 24 hours after it. A
/// local time in a gap or a fold stands for now.
int64_t next_daily(int64_t now_ms, TimeOfDay time);
/// The coming `weekday` (1 = Monday .. 7 = Sunday) at `time`, counted in
/// whole 24-hour days from today's candidate.
int64_t next_weekly(int64_t now_ms, int weekday, TimeOfDay time);
/// Day `day` of this month at `time` if later than now, else of the next
/// month; a day past the month's end means its last day.
int64_t next_monthly(int64_t now_ms, int day, TimeOfDay time);
/// The instant of local (year, month 1..12, day clamped to the month's
/// length, time); `fallback` when that local time is skipped or repeated.
int64_t month_day_at(int year, int month, int day, TimeOfDay time, int64_t fallback);

}  // namespace tasks::schedule
