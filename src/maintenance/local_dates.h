// Calendar dates in the machine's local time zone for the usage statistics:
// reading "YYYY-MM-DD", the instant of a day's local midnight, and the local
// date of an instant. SQLite's 'localtime' modifier reads the same zone, so
// ranges computed here line up with the day labels the database forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace stats {

struct CalendarDate {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
};

/// A real calendar date written exactly "YYYY-MM-DD" (no trimming here);
/// nothing for any other form or a day the month does not have.
std::optional<CalendarDate> parse_date(std::string_view text);

/// The date after `date` (across months and years).
CalendarDate next_day(const CalendarDate& date);

/// Milliseconds of 00:00:00 local time on `date`. Fails with the
/// "stats.localDateFailed" text in the chosen language when that wall-clock
/// time has no single instant (a transition gap or overlap at midnight) or
/// lies outside what the C library can convert.
Result<int64_t> local_day_start_ms(const CalendarDate& date, bool is_zh);

/// The local date of an instant as "YYYY-MM-DD". Fails with the
/// "stats.localDateFailed" text for an instant outside the years 0..9999.
Result<std::string> local_date_text(int64_t ms, bool is_zh);

}  // namespace stats
