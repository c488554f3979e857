// The task list command.
#include "tasks/task_commands.h"

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/command.h"
#include "platform/sqlite.h"
#include "tasks/task_record.h"

namespace tasks {

namespace {

Result<std::vector<Task>> query_tasks(const sqlite::Connection& connection) {
  auto stmt = TRY(connection.prepare(std::string(kTaskSelect) + " ORDER BY t.updated_at DESC"));
  std::vector<Task> tasks;
  while (TRY(stmt.step())) tasks.push_back(TRY(map_task_row(stmt)));
  return tasks;
}

}  // namespace

Result<json> list_tasks(AppState& state) {
  auto db = TRY(state.db.lock());
  auto tasks = TRY(query_tasks(*db));
  db.release();
  json out = json::array();
  for (const auto& task : tasks) out.push_back(write_task_json(task));
  return out;
}

void register_commands(app::CommandTable& table) {
  table.set_handler("list_tasks", [](const app::Call& call) { return list_tasks(*call.state); });
}

}  // namespace tasks
