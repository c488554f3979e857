// The task commands in the command table. Only the task list exists so far;
// the others keep the table's "not available yet" answer.
#pragma once

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace app {
class CommandTable;
}

namespace tasks {

/// Every task, most recently updated first, as an array of task objects.
/// Holds the database lock for the query and the mapping; the first row that
/// cannot be mapped ends the command with its error text.
Result<json> list_tasks(AppState& state);

void register_commands(app::CommandTable& table);

}  // namespace tasks
