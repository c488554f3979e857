// The run record: row mapping and JSON forms.
#include "tasks/task_run.h"

#include "platform/sqlite.h"

namespace tasks {

namespace {

using jsonx::or_null;

}  // namespace

// Reads a run from a row and writes it as JSON, alone or inside an event object. Columns are taken
// by number, so they have to keep the order of the select list used by the queries. The first
// column that fails ends the mapping, so no partly filled run is returned.
Result<TaskRun> map_task_run_row(const sqlite::Statement& row) {
  TaskRun run;
  run.id = TRY(row.checked_text(0));
  run.task_id = TRY(row.checked_text(1));
  run.session_id = TRY(row.checked_optional_text(2));
  run.status = TRY(row.checked_text(3));
  run.started_at = TRY(row.checked_int(4));
  run.finished_at = TRY(row.checked_optional_int(5));
  run.input_snapshot_json = TRY(row.checked_text(6));
  run.output_text = TRY(row.checked_text(7));
  run.error_message = TRY(row.checked_text(8));
  run.duration_ms = TRY(row.checked_int(9));
  run.created_at = TRY(row.checked_int(10));
  return run;
}

Result<TaskRun> load_task_run(const sqlite::Connection& connection, const std::string& id) {
  // TRY unwraps only the query's result; `run` is still the mapper's own Result and is returned as
  // it is, so a column error keeps its text, unlike in load_task.
  auto run = TRY(connection.query_row(std::string(kTaskRunSelect) + " WHERE id = ?1", map_task_run_row, id));
  return run;
}

json write_task_run_json(const TaskRun& run) {
  json out = json::object();
  out["id"] = run.id;
  out["taskId"] = run.task_id;
  out["sessionId"] = or_null(run.session_id);
  out["status"] = run.status;
  out["startedAt"] = run.started_at;
  out["finishedAt"] = or_null(run.finished_at);
  out["inputSnapshotJson"] = run.input_snapshot_json;
  out["outputText"] = run.output_text;
  out["errorMessage"] = run.error_message;
  out["durationMs"] = run.duration_ms;
  out["createdAt"] = run.created_at;
  return out;
}

json write_task_run_event_json(const std::string& task_id, const TaskRun& run, int64_t last_run_at,
                               std::optional<int64_t> next_run_at) {
  json out = json::object();
  out["taskId"] = task_id;
  out["run"] = write_task_run_json(run);
  // Both times are the caller's values, set beside the run and not read from it.
  out["lastRunAt"] = last_run_at;
  out["nextRunAt"] = or_null(next_run_at);
  return out;
}

}  // namespace tasks
