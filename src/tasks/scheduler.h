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
/// Ids of up to 5 enabled tasks whose next run time is at or
/// before `now_ms`, earliest first. Fails with SQLite's error text.
Result<std::vector<std::string>> due_task_ids(const sqlite::Connection& connection, int64_t now_ms);

namespace runner {

/// Forever: sleep `period`, scan the due tasks under the database lock
/// (released before any run starts) and start one run per task on the async
/// runtime. A failed scan (a poisoned lock included) writes the WARN line
/// "scan due tasks failed: {}" in the area "tasks" and the loop goes on; the
/// first scan comes one period after start. Never returns.
[[noreturn]] void run_scheduler(const app::AppHandle& app, std::chrono::milliseconds period = kSchedulerPeriod);

/// Starts the run of one due task on the async runtime.
void start_task_run(const app::AppHandle& app, const std::string& task_id);

}  // namespace runner

}  // namespace tasks
