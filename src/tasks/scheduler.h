// The task scheduler loop: wakes on a fixed period and starts the runs of
// the tasks that are due.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app_handle.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace tasks {

inline constexpr std::chrono::milliseconds kSchedulerPeriod{30000};
/// Most runs one scan starts; the rest wait for later scans.
inline constexpr int kMaxDuePerScan = 5;

/// Ids of up to kMaxDuePerScan enabled tasks whose next run time is at or
/// before `now_ms`, earliest first. Fails with SQLite's error text.
Result<std::vector<std::string>> due_task_ids(const sqlite::Connection& connection, int64_t now_ms);

namespace runner {

/// Forever: sleep `period`, then `scan_and_start`. The first scan comes one
/// period after start. Never returns.
[[noreturn]] void run_scheduler(const app::AppHandle& app, std::chrono::milliseconds period = kSchedulerPeriod);

/// One scan: the due ids under the database lock (released before any run
/// starts), then one detached `run_due_task` per id. A failed scan (a
/// poisoned lock included) writes the WARN line "scan due tasks failed: {}"
/// in the area "tasks". Returns the ids it started.
std::vector<std::string> scan_and_start(const app::AppHandle& app);

}  // namespace runner

}  // namespace tasks
