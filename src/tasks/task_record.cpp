// The task record: row mapping and JSON form.
#include "tasks/task_record.h"

#include "platform/sqlite.h"

namespace tasks {

namespace {

using jsonx::or_null;

}  // namespace

// Moves a task from a kTaskSelect row into its record, and from the record into JSON. Columns are
// read by number, so a change to the select list has to be matched here; otherwise a field can
// take its neighbour's value without an error where the types agree. load_task puts a single row
// through the same mapper.
Result<Task> map_task_row(const sqlite::Statement& row) {
  Task task;
  task.id = TRY(row.checked_text(0));
  task.name = TRY(row.checked_text(1));
  task.description = TRY(row.checked_text(2));
  task.task_type = TRY(row.checked_text(3));
  task.enabled = TRY(row.checked_int(4)) != 0;
  task.agent_id = TRY(row.checked_optional_text(5));
  // NULL both for a task without an agent and for one whose agent row is gone, because the select
  // uses a LEFT JOIN.
  task.agent_name = TRY(row.checked_optional_text(6));
  task.trigger_type = TRY(row.checked_text(7));
  task.trigger_config_json = TRY(row.checked_text(8));
  task.timezone = TRY(row.checked_text(9));
  task.prompt = TRY(row.checked_text(10));
  task.context_config_json = TRY(row.checked_text(11));
  task.output_config_json = TRY(row.checked_text(12));
  task.notification_config_json = TRY(row.checked_text(13));
  task.permission_config_json = TRY(row.checked_text(14));
  task.retry_config_json = TRY(row.checked_text(15));
  task.next_run_at = TRY(row.checked_optional_int(16));
  task.last_run_at = TRY(row.checked_optional_int(17));
  // Comes from a subquery on the task's newest run, so it is NULL for a task that has none.
  task.last_run_status = TRY(row.checked_optional_text(18));
  task.created_at = TRY(row.checked_int(19));
  task.updated_at = TRY(row.checked_int(20));
  return task;
}

Result<Task> load_task(const sqlite::Connection& connection, const std::string& id) {
  auto task = connection.query_row(std::string(kTaskSelect) + " WHERE t.id = ?1", map_task_row, id);
  // Two layers can fail: the outer result is the query's, the inner one the mapper's, since
  // map_task_row itself returns a Result. Without the second test a column error would go out with
  // its own text instead of this key.
  if (!task.ok() || !task->ok()) return fail("tasks.notFound");
  return task.take_value();
}

json write_task_json(const Task& task) {
  json out = json::object();
  out["id"] = task.id;
  out["name"] = task.name;
  out["description"] = task.description;
  out["taskType"] = task.task_type;
  out["enabled"] = task.enabled;
  out["agentId"] = or_null(task.agent_id);
  out["agentName"] = or_null(task.agent_name);
  out["triggerType"] = task.trigger_type;
  out["triggerConfigJson"] = task.trigger_config_json;
  out["timezone"] = task.timezone;
  out["prompt"] = task.prompt;
  out["contextConfigJson"] = task.context_config_json;
  out["outputConfigJson"] = task.output_config_json;
  out["notificationConfigJson"] = task.notification_config_json;
  out["permissionConfigJson"] = task.permission_config_json;
  out["retryConfigJson"] = task.retry_config_json;
  out["nextRunAt"] = or_null(task.next_run_at);
  out["lastRunAt"] = or_null(task.last_run_at);
  out["lastRunStatus"] = or_null(task.last_run_status);
  out["createdAt"] = task.created_at;
  out["updatedAt"] = task.updated_at;
  return out;
}

}  // namespace tasks
