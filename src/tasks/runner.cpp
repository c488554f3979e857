// The task runner.
#include "tasks/runner.h"

#include <limits>
#include <set>

#include "app/app_state.h"
#include "chat/send.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/lock.h"
#include "platform/shell.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "tasks/config_object.h"
#include "tasks/schedule.h"
#include "tasks/task_errors.h"

namespace tasks::runner {

namespace {

using RunningSet = std::set<std::string, std::less<>>;

// Ids of the tasks with a run under way, shared by the scheduler and
// "run_task_now" so that a task never runs twice at once.
PoisonableMutex<RunningSet>& running_tasks() {
  static PoisonableMutex<RunningSet> running;
  return running;
}

// Takes the id out of the registry when the run's body ends, however it ends.
class RunningEntry {
 public:
  explicit RunningEntry(std::string id) : id_(std::move(id)) {}
  // A copy would erase the id when it is destroyed, while the run it stands for is still going.
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  ~RunningEntry() {
    // A poisoned registry is left as it is, since a destructor has no way to report it; admit
    // refuses new runs on such a lock.
    auto running = running_tasks().lock();
    if (running.ok()) running.value()->erase(id_);
  }

 private:
  std::string id_;
};

// The insert both tests and claims the id under one lock, so of two callers arriving together
// exactly one gets through. The lock is released on return and not held during the run; the id in
// the set is what keeps others out.
Status admit(const std::string& id, bool is_zh) {
  auto running = TRY(running_tasks().lock());
  if (!running->insert(id).second) return translated(is_zh, "tasks.running");
  return {};
}

// Takes the database lock just for this read, because a refusal by admit needs its language before
// start_run takes the lock itself.
Result<bool> language_of(AppState& state) {
  auto db = TRY(state.db.lock());
  return i18n::ui_language_is_zh(*db);
}

// What the start of a run established, under the lock, for the rest of it.
struct StartedRun {
  // A copy taken at the start: edits to the stored task while the engine works do not change this
  // run's prompt or the schedule computed at its end.
  Task task;
  std::string run_id;
  std::optional<std::string> session_id;  // none for a notice-only run
  std::string prompt;
  int64_t started_at = 0;
};

struct RunOutcome {
  std::string status;
  std::string output;
  std::string error;
};

// A failed query, an empty table and an id that is not readable text all give "none", which
// start_run reports as a missing agent.
std::optional<std::string> oldest_agent(const sqlite::Connection& connection) {
  auto row = connection.query_optional("SELECT id FROM agents ORDER BY created_at ASC LIMIT 1",
                                       [](const sqlite::Statement& s) { return s.checked_text(0); });
  if (!row.ok() || !row->has_value() || !(*row)->ok()) return std::nullopt;
  return (*row)->value();
}

// Keeps what the task said at this run, so later edits do not alter the record. `createdAt` is a
// clock reading of its own and can be slightly later than the run's started_at.
std::string input_snapshot(const Task& task) {
  sorted_json snapshot = {{"createdAt", util::now_ms()}, {"name", task.name},           {"prompt", task.prompt},
                          {"taskId", task.id},           {"taskType", task.task_type}, {"triggerType", task.trigger_type}};
  return jsonx::dump(snapshot);
}

// Holds the database lock from loading the task to inserting the run row and gives it up on
// return, before the slow generation. The checks come before the insert, so a refused run leaves
// no row in task_runs.
Result<StartedRun> start_run(AppState& state, const std::string& id) {
  StartedRun run;
  run.started_at = util::now_ms();
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  auto task = load_task(*db, id);
  if (!task.ok()) return translated(is_zh, task.error());
  run.task = task.take_value();
  auto output = parse_config_object(run.task.output_config_json);
  if (!output.ok()) return translated(is_zh, output.error());
  // Any other mode, or none, means a normal run, which needs both a prompt and an agent.
  const bool notice_only = jsonx::get_string(*output, "mode") == "notice_only";
  run.prompt = text::trim(run.task.prompt);
  if (run.prompt.empty() && !notice_only) return translated(is_zh, "tasks.promptRequired");
  if (!notice_only) {
    // The task's own agent wins; the oldest one is looked up only when the task names none.
    auto agent = run.task.agent_id ? run.task.agent_id : oldest_agent(*db);
    if (!agent) return translated(is_zh, "tasks.agentRequired");
    run.session_id = TRY(ensure_target_session(*db, run.task, *agent, is_zh));
  }
  run.run_id = ids::new_prefixed_id("task_run");
  TRY(db->execute(
      "INSERT INTO task_runs (id, task_id, session_id, status, started_at, input_snapshot_json, created_at) "
      "VALUES (?1, ?2, ?3, 'running', ?4, ?5, ?6)",
      run.run_id, run.task.id, run.session_id, run.started_at, input_snapshot(run.task), run.started_at));
  return run;
}

std::string generation_failed_text(AppState& state) {
  auto db = state.db.lock();
  const bool is_zh = db.ok() && i18n::ui_language_is_zh(*db.value());
  return std::string(i18n::lookup(is_zh, "tasks.generationFailed"));
}

// Must be called without the database lock, because generation_failed_text takes it. A run without
// a session succeeds at once with an empty output and never reaches the engine.
RunOutcome generate(const app::AppHandle& app, AppState& state, const StartedRun& run,
                    const chat::GenerationOptions& options) {
  if (!run.session_id) return {"success", "", ""};
  const std::string request_id = ids::new_prefixed_id("task_request");
  auto answer = chat::commands::send_user_message(app, *run.session_id, run.prompt, request_id, state, options);
  if (!answer.ok()) return {"failed", "", answer.error()};
  if (answer->kind == chat::OutcomeKind::Success) return {"success", answer->reply, ""};
  std::string error = answer->error ? *answer->error : generation_failed_text(state);
  // Keeps whatever reply came with the failure, so the run record can hold both an output and an
  // error.
  return {"failed", answer->reply, std::move(error)};
}

int64_t saturating_difference(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting overflows upwards only for a negative `b` and downwards only for a positive one,
  // so the sign of `b` picks the limit. The largest value minus -1 gives the largest value.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// An empty result clears the task's next run. "once_at" is answered here because
// schedule::next_run_at would return its `runAt` again although the run has just taken place.
Result<std::optional<int64_t>> next_after_run(const Task& task, bool advance, int64_t finished_at) {
  if (!advance) return task.next_run_at;
  if (task.trigger_type == "once_at" || task.trigger_type == "manual") return std::optional<int64_t>{};
  return schedule::next_run_at(task.trigger_type, task.trigger_config_json, finished_at);
}

Result<TaskRun> finish_run(const app::AppHandle& app, AppState& state, const StartedRun& run,
                           const RunOutcome& outcome, bool advance) {
  const int64_t finished_at = util::now_ms();
  const int64_t duration = saturating_difference(finished_at, run.started_at);
  auto db = TRY(state.db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  // Computed before the first write, so a schedule that fails leaves both the run row and the task
  // as they were.
  auto next = next_after_run(run.task, advance, finished_at);
  if (!next.ok()) return translated(is_zh, next.error());
  TRY(db->execute(
      "UPDATE task_runs SET status = ?2, finished_at = ?3, output_text = ?4, error_message = ?5, duration_ms = ?6 "
      "WHERE id = ?1",
      run.run_id, outcome.status, finished_at, outcome.output, outcome.error, duration));
  if (advance) {
    TRY(db->execute("UPDATE tasks SET last_run_at = ?2, next_run_at = ?3, updated_at = ?4 WHERE id = ?1",
                    run.task.id, finished_at, *next, finished_at));
  } else {
    TRY(db->execute("UPDATE tasks SET last_run_at = ?2, updated_at = ?3 WHERE id = ?1", run.task.id, finished_at,
                    finished_at));
  }
  // Reads the row back, so the event and the caller get what the database holds and not the values
  // meant for it.
  TaskRun stored = TRY(load_task_run(*db, run.run_id));
  app.shell().emit(kTaskRunEvent, write_task_run_event_json(run.task.id, stored, finished_at, *next));
  return stored;
}

Result<TaskRun> run_body(const app::AppHandle& app, AppState& state, const std::string& id, bool advance,
                         const chat::GenerationOptions& options) {
  StartedRun run = TRY(start_run(state, id));
  RunOutcome outcome = generate(app, state, run, options);
  return finish_run(app, state, run, outcome, advance);
}

}  // namespace

Result<TaskRun> run_task(const app::AppHandle& app, AppState& state, std::string_view task_id, bool advance,
                         const chat::GenerationOptions& options) {
  // Trimmed before it becomes the registry key; is_running trims too, so both look for the same
  // id.
  const std::string id = text::trim(task_id);
  const bool is_zh = TRY(language_of(state));
  TRY(admit(id, is_zh));
  // Must come after a successful admit. Built earlier, it would erase the id of the run already
  // under way whenever this call is refused.
  RunningEntry entry(id);
  return run_body(app, state, id, advance, options);
}

void run_due_task(const app::AppHandle& app, const std::string& task_id) {
  auto state = app.state();
  if (!state) return;
  auto run = run_task(app, *state, task_id, true);
  if (!run.ok()) logs::warn("tasks", "run task " + task_id + " failed: " + run.error());
}

// A target that is missing, blank or no longer in the table leads to a new session. The new id is
// returned but not written into the task, so the next run of such a task opens another one.
Result<std::string> ensure_target_session(const sqlite::Connection& connection, const Task& task,
                                          const std::string& agent_id, bool is_zh) {
  auto output = parse_config_object(task.output_config_json);
  if (!output.ok()) return translated(is_zh, output.error());
  if (auto target = jsonx::get_string(*output, "targetSessionId")) {
    std::string trimmed = text::trim(*target);
    if (!trimmed.empty()) {
      auto found = TRY(connection.query_optional("SELECT id FROM sessions WHERE id = ?1",
                                                 [](const sqlite::Statement&) { return true; }, trimmed));
      if (found) return trimmed;
    }
  }
  const std::string id = ids::new_prefixed_id("session");
  const std::string title = std::string(i18n::lookup(is_zh, "tasks.titlePrefix")) + ": " + task.name;
  const int64_t now = util::now_ms();
  TRY(connection.execute(
      "INSERT INTO sessions (id, agent_id, title, workspace_dir, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, NULL, ?4, ?5)",
      id, agent_id, title, now, now));
  return id;
}

bool is_running(std::string_view task_id) {
  // A poisoned lock reads as "not running".
  auto running = running_tasks().lock();
  return running.ok() && running.value()->count(text::trim(task_id)) > 0;
}

}  // namespace tasks::runner
