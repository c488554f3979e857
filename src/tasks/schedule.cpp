// Next-run computation in the machine's local time zone.
#include "tasks/schedule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <limits>

#include "platform/text.h"
#include "tasks/config_object.h"

namespace tasks::schedule {

namespace {

constexpr std::array<std::string_view, 6> kTriggerTypes = {"manual", "once_at", "daily",
                                                           "weekly", "monthly", "interval"};
// 09:00, used when the configuration has no `time`.
constexpr TimeOfDay kDefaultTime{9, 0};

struct LocalDate {
  int year;
  int month;    // 1..12
  int day;      // 1..31
  int weekday;  // 0 = Monday .. 6 = Sunday
};

// C++ division rounds towards zero, which would put times before 1970 in the wrong second. For
// -1500 / 1000 the quotient is -1 with a remainder, so the result is -2.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

LocalDate local_date_of(int64_t ms) {
  time_t seconds = static_cast<time_t>(floor_div(ms, 1000));
  struct tm local {};
  localtime_r(&seconds, &local);
  // tm_wday counts from Sunday as 0; adding 6 modulo 7 turns Sunday into 6 and Monday into 0.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, (local.tm_wday + 6) % 7};
}

bool same_wall_clock(time_t instant, int year, int month, int day, TimeOfDay time) {
  struct tm local {};
  if (localtime_r(&instant, &local) == nullptr) return false;
  return local.tm_year + 1900 == year && local.tm_mon + 1 == month && local.tm_mday == day &&
         local.tm_hour == time.hour && local.tm_min == time.minute && local.tm_sec == 0;
}

long utc_offset_at(time_t instant) {
  struct tm local {};
  localtime_r(&instant, &local);
  return local.tm_gmtoff;
}

// The one instant whose local wall clock reads (year, month, day, time), or
// none in a gap (no such instant) or a fold (two of them). The offsets in
// force a day either side cover every zone that changes offset at most once
// within two days.
std::optional<int64_t> resolve_local(int year, int month, int day, TimeOfDay time) {
  struct tm wall {};
  wall.tm_year = year - 1900;
  wall.tm_mon = month - 1;
  wall.tm_mday = day;
  wall.tm_hour = time.hour;
  wall.tm_min = time.minute;
  // Reads the wall clock as if it were UTC; subtracting the zone's offset then gives the real
  // instant. At two hours ahead of UTC, 09:00 becomes 07:00 UTC.
  const time_t as_utc = timegm(&wall);
  std::optional<time_t> found;
  for (time_t probe : {as_utc - 86400, as_utc + 86400}) {
    const time_t candidate = as_utc - utc_offset_at(probe);
    // Each candidate must read back as the wanted wall clock. When clocks jump from 02:00 to 03:00
    // (offset one hour, then two), 02:30 gives 01:30 UTC, which reads 03:30, and 00:30 UTC, which
    // reads 01:30, so neither passes.
    if (!same_wall_clock(candidate, year, month, day, time)) continue;
    // When clocks go back from 03:00 to 02:00, 02:30 gives 00:30 and 01:30 UTC and both read back
    // correctly, so the time is ambiguous. On ordinary days both probes give the same candidate.
    if (found && *found != candidate) return std::nullopt;
    found = candidate;
  }
  if (!found) return std::nullopt;
  return static_cast<int64_t>(*found) * 1000;
}

// Falls back to `now_ms` when today has no single such instant. That is never later than now, so
// next_daily then moves one day on from the present moment.
int64_t today_at(int64_t now_ms, TimeOfDay time) {
  LocalDate today = local_date_of(now_ms);
  return resolve_local(today.year, today.month, today.day, time).value_or(now_ms);
}

int days_in_month(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
}

// Tests against the limits before adding, because signed overflow is undefined behaviour.
int64_t saturating_add(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// Reads one or two ASCII digits at `pos`.
std::optional<int> read_number(std::string_view s, size_t& pos) {
  size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < 2 && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return value;
}

// Only an absent time gets the default; one that is present but malformed is an error.
Result<TimeOfDay> time_of(const json& config) {
  auto text = jsonx::get_string(config, "time");
  if (!text) return kDefaultTime;
  return parse_time(*text);
}

// Clamps while the value is still 64 bits wide, so the callers' casts to int cannot cut it.
int64_t clamped_int(const json& config, std::string_view key, int64_t fallback, int64_t low, int64_t high) {
  return std::clamp(jsonx::get_int(config, key).value_or(fallback), low, high);
}

// `every` takes precedence over `intervalMinutes`, and a unit other than "hours" counts as
// minutes. Two hours give 120; two minutes are raised to the minimum of 5; with neither key the
// interval is 60.
int64_t interval_minutes(const json& config) {
  if (auto every = jsonx::get_int(config, "every")) {
    if (jsonx::get_string(config, "unit") == "hours") return std::clamp<int64_t>(*every, 1, 8760) * 60;
    return std::clamp<int64_t>(*every, 5, 525600);
  }
  if (auto minutes = jsonx::get_int(config, "intervalMinutes")) return std::clamp<int64_t>(*minutes, 5, 525600);
  return 60;
}

std::optional<int64_t> next_interval(const json& config, int64_t now_ms) {
  auto start_at = jsonx::get_int(config, "startAt");
  // A start that is still ahead is itself the next run. After that, the interval counts from
  // `now_ms` and not from the start, so a run that finishes late moves the following ones.
  if (start_at && *start_at > now_ms) return *start_at;
  const int64_t candidate = saturating_add(now_ms, interval_minutes(config) * 60000);
  auto end_at = jsonx::get_int(config, "endAt");
  // A candidate exactly at the end still runs; one past it means no further run.
  if (end_at && *end_at < candidate) return std::nullopt;
  return candidate;
}

}  // namespace

Result<std::string> validate_trigger_type(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  if (std::find(kTriggerTypes.begin(), kTriggerTypes.end(), trimmed) == kTriggerTypes.end()) {
    return fail("tasks.unsupportedTrigger");
  }
  return std::string(trimmed);
}

// Accepts one or two digits on each side and spaces after the colon, so "9: 5" is 09:05. "24:00"
// fails on the hour, and "9:300" fails because a digit is left after the minute.
Result<TimeOfDay> parse_time(std::string_view text) {
  std::string_view s = text::trim_view(text);
  size_t pos = 0;
  auto hour = read_number(s, pos);
  if (!hour || *hour > 23 || pos >= s.size() || s[pos] != ':') return fail("tasks.invalidTime");
  ++pos;
  while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  auto minute = read_number(s, pos);
  if (!minute || *minute > 59 || pos != s.size()) return fail("tasks.invalidTime");
  return TimeOfDay{*hour, *minute};
}

int64_t next_daily(int64_t now_ms, TimeOfDay time) {
  const int64_t candidate = today_at(now_ms, time);
  // Strictly later than now: asked at exactly 09:00 for 09:00, it gives the next day and not the
  // same instant again.
  return candidate > now_ms ? candidate : candidate + kDayMs;
}

int64_t next_weekly(int64_t now_ms, int weekday, TimeOfDay time) {
  const int today = local_date_of(now_ms).weekday;
  // `weekday` runs from 1 for Monday, `today` from 0. The second modulo lifts negative results: on
  // a Friday (4) with Tuesday (2) wanted, 2 - 1 - 4 is -3, which becomes 4 days ahead.
  const int days_ahead = ((weekday - 1 - today) % 7 + 7) % 7;
  const int64_t candidate = today_at(now_ms, time);
  if (days_ahead > 0) return candidate + days_ahead * kDayMs;
  return candidate > now_ms ? candidate : candidate + kWeekMs;
}

int64_t month_day_at(int year, int month, int day, TimeOfDay time, int64_t fallback) {
  // Day 31 becomes 30 in April. next_monthly passes the configured day for each month it tries, so
  // a short month does not shorten the next one.
  const int actual_day = std::min(day, days_in_month(year, month));
  return resolve_local(year, month, actual_day, time).value_or(fallback);
}

int64_t next_monthly(int64_t now_ms, int day, TimeOfDay time) {
  LocalDate today = local_date_of(now_ms);
  const int64_t candidate = month_day_at(today.year, today.month, day, time, now_ms);
  if (candidate > now_ms) return candidate;
  // After December the search goes on in January of the following year.
  const bool december = today.month == 12;
  return month_day_at(december ? today.year + 1 : today.year, december ? 1 : today.month + 1, day, time, now_ms);
}

Result<std::optional<int64_t>> next_run_at(std::string_view trigger_type, std::string_view trigger_config,
                                           int64_t now_ms) {
  // Parsed before the type is looked at, so even a "manual" task needs a valid object here, and a
  // bad configuration is reported ahead of a bad type.
  const json config = TRY(parse_config_object(trigger_config));
  const std::string type = TRY(validate_trigger_type(trigger_type));
  if (type == "manual") return std::optional<int64_t>{};
  // Returned as stored, even when it lies in the past; without `runAt` there is no next run.
  if (type == "once_at") return jsonx::get_int(config, "runAt");
  if (type == "interval") return next_interval(config, now_ms);
  if (type == "daily") {
    TimeOfDay time = TRY(time_of(config));
    return std::optional<int64_t>(next_daily(now_ms, time));
  }
  if (type == "weekly") {
    const int weekday = static_cast<int>(clamped_int(config, "weekday", 1, 1, 7));
    TimeOfDay time = TRY(time_of(config));
    return std::optional<int64_t>(next_weekly(now_ms, weekday, time));
  }
  // Only "monthly" gets this far, since validate_trigger_type lets six names through and the other
  // five have returned.
  const int day = static_cast<int>(clamped_int(config, "day", 1, 1, 31));
  TimeOfDay time = TRY(time_of(config));
  return std::optional<int64_t>(next_monthly(now_ms, day, time));
}

}  // namespace tasks::schedule
