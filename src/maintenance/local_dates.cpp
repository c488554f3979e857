// Local calendar arithmetic for the usage statistics.
#include "maintenance/local_dates.h"

#include <cstdio>
#include <ctime>
#include <set>

#include "i18n/catalogue.h"

namespace stats {

namespace {

constexpr int64_t kSecondsPerDay = 86'400;
constexpr int64_t kSecondsPerHour = 3'600;
/// Offsets are probed hour by hour this far around a wall-clock time; every
/// offset in force within a day of it is then seen.
constexpr int64_t kProbeHours = 27;
constexpr int kMinYear = 0;
constexpr int kMaxYear = 9999;

Error local_date_failed(bool is_zh) { return fail(std::string(i18n::lookup(is_zh, "stats.localDateFailed"))); }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

/// Days from 1970-01-01 to the date in the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

/// The local UTC offset in seconds at an instant; nothing when the C
/// library cannot convert it.
std::optional<int64_t> offset_at(int64_t seconds) {
  std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return std::nullopt;
  return static_cast<int64_t>(local.tm_gmtoff);
}

int digit_value(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

std::optional<int> digits(std::string_view text, size_t from, size_t count) {
  int value = 0;
  for (size_t i = from; i < from + count; ++i) {
    int digit = digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<CalendarDate> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  if (!year || !month || !day || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  return CalendarDate{*year, *month, *day};
}

CalendarDate next_day(const CalendarDate& date) {
  if (date.day < days_in_month(date.year, date.month)) return {date.year, date.month, date.day + 1};
  if (date.month < 12) return {date.year, date.month + 1, 1};
  return {date.year + 1, 1, 1};
}

Result<int64_t> local_day_start_ms(const CalendarDate& date, bool is_zh) {
  if (date.year < kMinYear || date.year > kMaxYear + 1) return local_date_failed(is_zh);
  // The wall-clock time read as if it were UTC; an instant t shows it when
  // t plus the offset in force at t equals it.
  int64_t wall = days_from_civil(date.year, date.month, date.day) * kSecondsPerDay;
  std::set<int64_t> instants;
  for (int64_t hour = -kProbeHours; hour <= kProbeHours; ++hour) {
    auto probed = offset_at(wall + hour * kSecondsPerHour);
    if (!probed) return local_date_failed(is_zh);
    int64_t candidate = wall - *probed;
    auto at_candidate = offset_at(candidate);
    if (!at_candidate) return local_date_failed(is_zh);
    if (candidate + *at_candidate == wall) instants.insert(candidate);
  }
  if (instants.size() != 1) return local_date_failed(is_zh);
  return *instants.begin() * 1000;
}

Result<std::string> local_date_text(int64_t ms, bool is_zh) {
  // Floor division: the instant -1 ms belongs to the second before the epoch.
  int64_t seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
  std::time_t instant = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&instant, &local) == nullptr) return local_date_failed(is_zh);
  int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
  if (year < kMinYear || year > kMaxYear) return local_date_failed(is_zh);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", static_cast<int>(year), local.tm_mon + 1, local.tm_mday);
  return std::string(buffer);
}

}  // namespace stats
