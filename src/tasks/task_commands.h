// The task commands in the command table: the list, create, update, toggle,
// delete, run now and the list of a task's runs.
#pragma once

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace app {
class CommandTable;
}

namespace tasks {

/// The most runs "list_task_runs" answers with, newest first.
inline constexpr int kMaxListedRuns = 50;

/// Every task, most recently updated first, as an array of task objects.
/// Holds the database lock for the query and the mapping; the first row that
/// cannot be mapped ends the command with its error text.
Result<json> list_tasks(AppState& state);

/// Installs the task handlers and the reader of the `TaskInput` argument.
void register_commands(app::CommandTable& table);

}  // namespace tasks
