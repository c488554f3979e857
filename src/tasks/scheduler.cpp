#include "tasks/scheduler.h"

#include "app/app_state.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/runtime.h"
#include "platform/sqlite.h"

namespace tasks {

Result<std::vector<std::string>> due_task_ids(const sqlite::Connection& connection, int64_t now_ms) {
  return connection.query_all(
      "SELECT id FROM tasks WHERE enabled = 1 AND next_run_at IS NOT NULL AND next_run_at <= ?1 "
      "ORDER BY next_run_at ASC LIMIT 5",
      [](const sqlite::Statement& row) { return row.column_text(0); }, now_ms);
}

namespace runner {

namespace {

Result<std::vector<std::string>> scan(const app::AppHandle& app) {
  auto state = app.state();
  if (!state) return std::vector<std::string>{};
  auto db = TRY(state->db.lock());
  return due_task_ids(*db, util::now_ms());
}

}  // namespace

void run_scheduler(const app::AppHandle& app, std::chrono::milliseconds period) {
  for (;;) {
    runtime::sleep_for(period);
    auto due = scan(app);
    if (!due.ok()) {
      logs::warn("tasks", "scan due tasks failed: " + due.error());
      continue;
    }
    for (const auto& id : due.value()) start_task_run(app, id);
  }
}

void start_task_run(const app::AppHandle&, const std::string& task_id) {
  runtime::spawn([task_id] {
    // The task runner (a run through the conversation engine) is not built
    // yet; say so instead of pretending the task ran.
    logs::warn("tasks", "task " + task_id + " is due but task runs are not available yet");
  });
}

}  // namespace runner

}  // namespace tasks
