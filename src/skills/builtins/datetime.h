// The date-time built-in: the machine's current date and time in the form the
// model asks for ("timestamp", "iso" or a human sentence).
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace skills::builtins {

/// One instant with the local time zone's offset at that instant.
struct LocalInstant {
  int64_t unixSeconds = 0;
  int32_t nanos = 0;          // 0 to 999999999
  int32_t utcOffsetSeconds = 0;  // east of UTC is positive
};

/// Now, by the real clock and the machine's time-zone rules.
LocalInstant local_now();

/// Unix milliseconds: whole seconds times 1000 plus the current second's
/// milliseconds.
int64_t unix_millis(const LocalInstant& instant);

/// RFC 3339 local time: "2024-05-01T13:04:05" + a fraction only when not
/// zero (3, 6 or 9 digits, the fewest that are exact) + "+08:00" (UTC is
/// "+00:00", never "Z").
std::string format_iso(const LocalInstant& instant);

/// "2024-05-01 13:04:05 +08:00": whole seconds and the offset.
std::string format_human_time(const LocalInstant& instant);

/// The answer for a requested format (already trimmed and lower-cased):
/// "timestamp", "iso", or anything else for the catalogue sentence
/// "skills.datetime.human".
std::string datetime_text(const LocalInstant& instant, std::string_view format, bool is_zh);

/// The built-in: reads "format" (default "human"); never fails.
Result<std::string> run_datetime(const BuiltinCall& call);

}  // namespace skills::builtins
