// The date-time built-in.
#include "skills/builtins/datetime.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "i18n/catalogue.h"
#include "platform/text.h"
#include "skills/builtins/args.h"

namespace skills::builtins {

namespace {

// The local calendar fields of the instant: its UTC fields shifted by the
// offset, so the result depends on nothing but the instant itself.
struct tm calendar_fields(const LocalInstant& instant) {
  time_t shifted = static_cast<time_t>(instant.unixSeconds + instant.utcOffsetSeconds);
  struct tm fields {};
  gmtime_r(&shifted, &fields);
  return fields;
}

std::string offset_text(int32_t offset_seconds) {
  char sign = offset_seconds < 0 ? '-' : '+';
  int32_t minutes = std::abs(offset_seconds) / 60;
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", sign, minutes / 60, minutes % 60);
  return buffer;
}

std::string date_and_time(const LocalInstant& instant, char separator) {
  struct tm fields = calendar_fields(instant);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d%c%02d:%02d:%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                fields.tm_mday, separator, fields.tm_hour, fields.tm_min, fields.tm_sec);
  return buffer;
}

// The fraction of the second in the fewest of 3, 6 or 9 digits that are
// exact; empty for a whole second.
std::string fraction_text(int32_t nanos) {
  if (nanos == 0) return {};
  char buffer[16];
  if (nanos % 1000000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%03d", nanos / 1000000);
  } else if (nanos % 1000 == 0) {
    std::snprintf(buffer, sizeof buffer, ".%06d", nanos / 1000);
  } else {
    std::snprintf(buffer, sizeof buffer, ".%09d", nanos);
  }
  return buffer;
}

}  // namespace

LocalInstant local_now() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local {};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  return LocalInstant{static_cast<int64_t>(now.tv_sec), static_cast<int32_t>(now.tv_nsec),
                      static_cast<int32_t>(local.tm_gmtoff)};
}

int64_t unix_millis(const LocalInstant& instant) { return instant.unixSeconds * 1000 + instant.nanos / 1000000; }

std::string format_iso(const LocalInstant& instant) {
  return date_and_time(instant, 'T') + fraction_text(instant.nanos) + offset_text(instant.utcOffsetSeconds);
}

std::string format_human_time(const LocalInstant& instant) {
  return date_and_time(instant, ' ') + " " + offset_text(instant.utcOffsetSeconds);
}

std::string datetime_text(const LocalInstant& instant, std::string_view format, bool is_zh) {
  std::string millis = std::to_string(unix_millis(instant));
  if (format == "timestamp") return millis;
  if (format == "iso") return format_iso(instant);
  std::string text = i18n::format_with_text(is_zh, "skills.datetime.human", "time", format_human_time(instant));
  return i18n::replace_placeholder(text, "{timestamp}", millis);
}

Result<std::string> run_datetime(const BuiltinCall& call) {
  std::string format = text::lower(optional_text(call.arguments, "format", "human"));
  return datetime_text(local_now(), format, call.isZh);
}

}  // namespace skills::builtins
