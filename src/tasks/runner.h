// The task runner: one run of one task, from its admission (one run per task
// at a time) through the conversation engine to the stored run record, the
// task's new schedule and the event that tells the page.
//
// A run's states:
//   refused   - already running, or a start check failed: no run row;
//   running   - the row exists with status 'running' while the engine works;
//   finished  - the row holds "success" or "failed", the task its new
//               last/next run times, and the page got `task_run_event`.
// A failure while finishing (poisoned lock, a schedule that cannot be
// computed, a write) leaves the row 'running' or unannounced, and is the
// call's error.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "chat/generation_options.h"
#include "platform/result.h"
#include "tasks/task_record.h"
#include "tasks/task_run.h"

struct AppState;

namespace sqlite {
class Connection;
}

namespace tasks::runner {

/// Runs the task `task_id` (trimmed here) once and waits for it. `advance`
/// (scheduled runs) moves `next_run_at` on from the finish time; without it
/// (a run by hand) the schedule stays. Returns the run as stored after it
/// finished; a failed generation is a run with status "failed", not an
/// error. Errors are final texts in the UI language: "Task is already
/// running.", a missing task, an empty prompt, no agent, a database or lock
/// fault.
Result<TaskRun> run_task(const app::AppHandle& app, AppState& state, std::string_view task_id, bool advance,
                         const chat::GenerationOptions& options = {});

/// A scheduled run of `task_id`: `run_task` with advance on; a failure is
/// written as the WARN line "run task {id} failed: {text}" in the area "tasks".
void run_due_task(const app::AppHandle& app, const std::string& task_id);

/// The session that receives a run's prompt: the output configuration's
/// `targetSessionId` (trimmed) when that session exists, else a new session
/// of `agent_id` titled "<Task>: <name>". Fails with the translated
/// configuration key or the database's text. The caller holds the lock.
Result<std::string> ensure_target_session(const sqlite::Connection& connection, const Task& task,
                                          const std::string& agent_id, bool is_zh);

/// Whether a run of the trimmed id is under way in this process.
bool is_running(std::string_view task_id);

}  // namespace tasks::runner
