// One run of a task as stored in `task_runs`, its row mapper, its JSON form
// and the payload of the event that ends every completed run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace tasks {

struct TaskRun {
  std::string id;
  std::string task_id;
  std::optional<std::string> session_id;
  std::string status;  // "running", then "success" or "failed"
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  std::string input_snapshot_json;
  std::string output_text;
  std::string error_message;
  int64_t duration_ms = 0;
  int64_t created_at = 0;
};

/// The 11 columns of every run query, in the order of `TaskRun`.
inline constexpr const char* kTaskRunSelect =
    "SELECT id, task_id, session_id, status, started_at, finished_at, input_snapshot_json, output_text, "
    "error_message, duration_ms, created_at FROM task_runs";

/// The event that tells the page a run has finished.
inline constexpr const char* kTaskRunEvent = "task_run_event";

/// Reads the columns of `kTaskRunSelect` by position; a NULL where the field
/// is not optional, or another storage class, fails with the column error.
Result<TaskRun> map_task_run_row(const sqlite::Statement& row);

/// The run `id`; no row gives "Query returned no rows", other failures the
/// database's text.
Result<TaskRun> load_task_run(const sqlite::Connection& connection, const std::string& id);

/// The run as an object with camelCase keys in field order; absent optional
/// values are null.
json write_task_run_json(const TaskRun& run);

/// {taskId, run, lastRunAt, nextRunAt}: the payload of `kTaskRunEvent`.
json write_task_run_event_json(const std::string& task_id, const TaskRun& run, int64_t last_run_at,
                               std::optional<int64_t> next_run_at);

}  // namespace tasks
