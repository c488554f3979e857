// The scheduler loop and its due-task scan.
#include "tasks/scheduler.h"

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/sqlite.h"
#include "tasks/runner.h"

namespace tasks {

// Turns stored next run times into started runs: a loop sleeps, then scans, and the scan reads the
// due ids under the database lock and spawns a run for each. The scan itself changes no row, so a
// task stays due until its row changes.
Result<std::vector<std::string>> due_task_ids(const sqlite::Connection& connection, int64_t now_ms) {
  auto stmt = TRY(connection.prepare(
      "SELECT id FROM tasks WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at <= ?1 "
      "ORDER BY next_run_at ASC LIMIT ?2"));
  TRY(stmt.bind_all(now_ms, kMaxDuePerScan));
  std::vector<std::string> ids;
  while (TRY(stmt.step())) ids.push_back(TRY(stmt.checked_text(0)));
  return ids;
}

namespace runner {

namespace {

Result<std::vector<std::string>> scan(const app::AppHandle& app) {
  auto state = app.state();
  // Without an application state there is nothing to scan, which counts as no due tasks and not as
  // a failure to warn about.
  if (!state) return std::vector<std::string>{};
  auto db = TRY(state->db.lock());
  return due_task_ids(*db, util::now_ms());
}

}  // namespace

std::vector<std::string> scan_and_start(const app::AppHandle& app) {
  auto due = scan(app);
  if (!due.ok()) {
    logs::warn("tasks", "scan due tasks failed: " + due.error());
    return {};
  }
  // Both captures are copies, because the ids are moved out to the caller right after the loop.
  for (const auto& id : due.value()) runtime::spawn([app, id] { run_due_task(app, id); });
  return due.take_value();
}

void run_scheduler(const app::AppHandle& app, std::chrono::milliseconds period) {
  for (;;) {
    runtime::sleep_for(period);
    scan_and_start(app);
  }
}

}  // namespace runner

}  // namespace tasks
