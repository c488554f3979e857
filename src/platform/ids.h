// Record ids: prefix, "_", and a random version-4 UUID in lower-case form,
// or for rows written in bulk a time-ordered version-7 UUID.
#pragma once

#include <string>
#include <string_view>

namespace ids {

/// A fresh random UUID, 36 characters, 8-4-4-4-12 lower-case hex digits.
std::string new_uuid();

/// "prefix_" followed by a new UUID.
std::string new_prefixed_id(std::string_view prefix);

/// A fresh version-7 UUID (RFC 9562): the Unix time in milliseconds, then a
/// 12-bit counter, then 62 random bits. Within the process each one sorts
/// after the one before (as text too): the counter counts ids made in the
/// same millisecond, and an id made after the clock went back, or after
/// 4,096 in one millisecond, carries on from the last one's time.
std::string new_time_ordered_uuid();

/// "prefix_" followed by new_time_ordered_uuid(). Rows inserted in bulk
/// under such ids add to the end of their id index instead of touching a
/// page of it per row, so a large import rewrites far fewer pages.
std::string new_time_ordered_id(std::string_view prefix);

}  // namespace ids
