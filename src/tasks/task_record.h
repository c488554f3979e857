// The task as the task list and the task commands show it: its record, the
// row mapper of the task queries and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}

namespace tasks {

struct Task {
  std::string id;
  std::string name;
  std::string description;
  std::string task_type;
  bool enabled = true;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_name;
  std::string trigger_type;
  std::string trigger_config_json;
  std::string timezone;
  std::string prompt;
  std::string context_config_json;
  std::string output_config_json;
  std::string notification_config_json;
  std::string permission_config_json;
  std::string retry_config_json;
  std::optional<int64_t> next_run_at;
  std::optional<int64_t> last_run_at;
  std::optional<std::string> last_run_status;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

/// The select list and join shared by every task query: 21 columns in the
/// order of `Task`, the latest run's status included. Callers append their
/// WHERE and ORDER BY.
inline constexpr const char* kTaskSelect =
    "SELECT t.id, t.name, t.description, t.task_type, t.enabled, t.agent_id, a.name, t.trigger_type, "
    "t.trigger_config_json, t.timezone, t.prompt, t.context_config_json, t.output_config_json, "
    "t.notification_config_json, t.permission_config_json, t.retry_config_json, t.next_run_at, t.last_run_at, "
    "( SELECT tr.status FROM task_runs tr WHERE tr.task_id = t.id ORDER BY tr.created_at DESC LIMIT 1 ) "
    "AS last_run_status, t.created_at, t.updated_at FROM tasks t LEFT JOIN agents a ON a.id = t.agent_id";

/// Reads the 21 columns of `kTaskSelect` by position. A NULL where the field
/// is not optional, or a value of another storage class, fails with the
/// database layer's column error; the mapper never repairs a row. `enabled`
/// is true for any stored value other than 0.
Result<Task> map_task_row(const sqlite::Statement& row);

/// The task `id` (matched as given), or the untranslated key "tasks.notFound"
/// for any failure: no such row, a row that cannot be mapped, or a database
/// fault. The caller holds the shared connection's lock.
Result<Task> load_task(const sqlite::Connection& connection, const std::string& id);

/// The task as an object with camelCase keys in field order; absent optional
/// values are written as null and the configuration texts as strings.
json write_task_json(const Task& task);

}  // namespace tasks
