// Retention of `app_logs`: an age rule and a count rule that keep the table
// bounded however long the program runs.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace logs {

/// Entries older than this are deleted by the age rule (30 days).
inline constexpr int64_t kLogMaxAgeMs = 2'592'000'000;
/// Once the table holds this many rows the count rule cuts it back...
inline constexpr int64_t kLogCapTrigger = 11'001;
/// ...to this many, keeping the newest by `created_at`.
inline constexpr int64_t kLogKeepNewest = 10'000;

/// With `age_step`, deletes entries created before `now_ms` minus 30 days;
/// then, when the table holds kLogCapTrigger rows or more, deletes all but
/// the newest kLogKeepNewest. Needs a connection with `app_logs`; fails with
/// SQLite's error text, skipping the later steps.
Status prune_app_logs(const sqlite::Connection& connection, bool age_step, int64_t now_ms);

}  // namespace logs
