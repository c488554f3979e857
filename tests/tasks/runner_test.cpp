// Task runs end to end against the fake provider: the session a run creates
// or reuses, the run record, the task's new schedule and the event; a failed
// generation; one run per task at a time; the start checks that leave no
// run behind; and the scheduler's scan.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tasks/runner.h"
#include "tasks/schedule.h"
#include "tasks/scheduler.h"
#include "task_fixture.h"

namespace tasks_test {
namespace {

using tasks::runner::run_task;

// Starts tasks through `run_task`, the `run_task_now` command or a scan, with a scripted provider
// in the model's place, then compares the returned run with the stored rows and the events sent to
// the page. The `advance` flag decides whether a run moves the task's next run time on or leaves
// it alone. To look at a task half way, a test stalls the provider and runs the task on a second
// thread. Such a stall has to be released before the test waits for the run's result, or that wait
// would have nothing to end it.
class TaskRuns : public TaskDb {
 protected:
  Result<tasks::TaskRun> run(const std::string& id, bool advance) {
    return run_task(app, db.state(), id, advance, options);
  }
  // The column name is joined into the SQL because a name cannot be a bound parameter, so pass
  // only fixed names. The cast lets integer columns be compared as text, and a NULL column comes
  // back as `nullopt`.
  std::optional<std::string> task_column(const std::string& column, const std::string& id) {
    return db.text("SELECT CAST(" + column + " AS TEXT) FROM tasks WHERE id = ?1", id);
  }
};

TEST_F(TaskRuns, ScheduledRunCreatesASessionRecordsTheRunAndTellsThePage) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("All "), piece("quiet."), "[DONE]"}));
  const std::string config = R"({"time":"09:00"})";
  const std::string id = add_task("Brief", "  Check the news  ", "daily", config, "{}", 1);

  auto result = run(" " + id + " ", true);

  ASSERT_TRUE(result.ok()) << result.error();
  const tasks::TaskRun& r = result.value();
  EXPECT_TRUE(r.id.starts_with("task_run_"));
  EXPECT_EQ(r.task_id, id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.output_text, "All quiet.");
  EXPECT_EQ(r.error_message, "");
  ASSERT_TRUE(r.session_id && r.finished_at);
  EXPECT_EQ(r.duration_ms, *r.finished_at - r.started_at);
  EXPECT_EQ(r.created_at, r.started_at);

  EXPECT_EQ(db.text("SELECT title || '|' || agent_id FROM sessions WHERE id = ?1", *r.session_id),
            "Task: Brief|" + agent);
  // The inner query sets the order in which the messages are joined, with `rowid` deciding between
  // two of the same millisecond. The prompt was stored with blanks around it and reaches the
  // session trimmed, while the snapshot below keeps them.
  EXPECT_EQ(db.text("SELECT group_concat(role || ':' || content, '/') FROM (SELECT role, content FROM messages "
                    "WHERE session_id = ?1 ORDER BY created_at, rowid)",
                    *r.session_id),
            "user:Check the news/assistant:All quiet.");

  json snapshot = json::parse(r.input_snapshot_json);
  // Looks at the raw text, since parsing would lose the key order: the snapshot has to begin with
  // `createdAt`.
  EXPECT_EQ(r.input_snapshot_json.find(R"({"createdAt":)"), 0u);
  EXPECT_EQ(snapshot["prompt"], "  Check the news  ");
  EXPECT_EQ(snapshot["triggerType"], "daily");

  auto next = tasks::schedule::next_run_at("daily", config, *r.finished_at);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(task_column("next_run_at", id), std::to_string(**next)) << "counted from the finish time";
  EXPECT_EQ(task_column("last_run_at", id), std::to_string(*r.finished_at));
  EXPECT_EQ(task_column("updated_at", id), std::to_string(*r.finished_at));

  auto events = run_events();
  ASSERT_EQ(events.size(), 1u);
  // The whole object is compared, so an extra key in the event fails as much as a missing one.
  json expected = {{"taskId", id},
                   {"run", tasks::write_task_run_json(r)},
                   {"lastRunAt", *r.finished_at},
                   {"nextRunAt", **next}};
  EXPECT_EQ(events[0], expected);
  EXPECT_FALSE(tasks::runner::is_running(id));
}

TEST_F(TaskRuns, FailedGenerationIsARecordedFailedRun) {
  fake.on("POST", kCompletions, ScriptedResponse::text(500, "boom"));
  const std::string id = add_task("Brief", "Hello", "daily", "{}", "{}", 1234);

  auto result = run(id, false);

  // A failed generation is still a successful call: the failure is told by the run's `status` and
  // `error_message`, not by the Result.
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "failed");
  EXPECT_NE(result->error_message.find("HTTP 500"), std::string::npos) << result->error_message;
  EXPECT_EQ(db.text("SELECT status FROM task_runs WHERE id = ?1", result->id), "failed");
  EXPECT_EQ(task_column("next_run_at", id), "1234") << "a run by hand keeps the schedule";
  EXPECT_EQ(task_column("last_run_at", id), std::to_string(*result->finished_at));
  ASSERT_EQ(run_events().size(), 1u);
  EXPECT_EQ(run_events()[0]["run"]["status"], "failed");
  EXPECT_EQ(run_events()[0]["nextRunAt"], 1234);
}

TEST_F(TaskRuns, ATaskAlreadyRunningIsNotStartedTwice) {
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  const std::string id = add_task("Slow", "Take your time");

  auto first = std::async(std::launch::async, [&] { return run(id, false); });
  // Once the request has arrived the first run is surely under way, so the calls below meet it
  // instead of racing its start.
  ASSERT_TRUE(fake.wait_for_requests(1));
  EXPECT_TRUE(tasks::runner::is_running(id));

  // The no-break space is trimmed before the check, so a padded id cannot pass for another task.
  EXPECT_EQ(run(id + "\u00a0", true).error(), "Task is already running.");
  EXPECT_EQ(call("run_task_now", {{"taskId", id}}).error(), "Task is already running.");
  db.set_language("zh-CN");
  EXPECT_EQ(run(id, true).error(), "任务正在运行中");
  db.set_language("en");

  // Set before the release, so that requests from here on, including that of the last
  // `run_task_now`, get a finished reply and not another stall.
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));
  fake.release_stalls();
  ASSERT_TRUE(first.get().ok());
  // The refused starts left no row, so only the first run is counted.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_runs WHERE task_id = ?1", id), 1);
  EXPECT_FALSE(tasks::runner::is_running(id));

  auto again = call("run_task_now", {{"taskId", id}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["status"], "success");
}

TEST_F(TaskRuns, TaskDeletedDuringItsRunEndsWithoutAnEvent) {
  fake.on("POST", kCompletions, ScriptedResponse::stall());
  const std::string id = add_task("Doomed", "Hi", "daily", "{}", "{}", 1);

  auto pending = std::async(std::launch::async, [&] { return run(id, true); });
  ASSERT_TRUE(fake.wait_for_requests(1));
  // The row goes while the provider still holds the reply, so the run finds its task missing only
  // when it comes to finish. It then ends with the database's own error text, and the running mark
  // is cleared on this path too.
  db.exec("DELETE FROM tasks WHERE id = ?1", id);
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("late"), "[DONE]"}));
  fake.release_stalls();

  auto result = pending.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Query returned no rows");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_runs"), 0) << "the run row went with its task";
  EXPECT_TRUE(run_events().empty());
  EXPECT_FALSE(tasks::runner::is_running(id));
}

TEST_F(TaskRuns, FailedStartChecksLeaveNoRunBehind) {
  const std::string empty_prompt = add_task("Empty", "  ");
  // `[1]` is valid JSON but no object, so the run's own check of the output configuration has to
  // refuse it.
  const std::string bad_output = add_task("Bad", "Hi", "manual", "{}", "[1]");
  EXPECT_EQ(run("task_missing", false).error(), "Task not found.");
  EXPECT_EQ(run(empty_prompt, false).error(), "Task prompt is required.");
  EXPECT_EQ(run(bad_output, false).error(), "Configuration must be a JSON object.");

  const std::string no_agent = add_task("Orphan", "Hi");
  db.exec("DELETE FROM agents");  // the task's agent_id becomes NULL
  db.set_language("zh-CN");
  EXPECT_EQ(run(no_agent, false).error(), "请先创建一个智能体");

  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_runs"), 0);
  EXPECT_TRUE(run_events().empty());
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TaskRuns, NoticeOnlyRunNeedsNoPromptAgentOrModel) {
  const std::string id = add_task("Ping", "", "once_at", R"({"runAt":5})", R"({"mode":"notice_only"})", 5);
  db.exec("DELETE FROM agents");

  auto result = run(id, true);

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "success");
  EXPECT_EQ(result->output_text, "");
  EXPECT_FALSE(result->session_id.has_value());
  EXPECT_EQ(json::parse(result->input_snapshot_json)["prompt"], "");
  // For `once_at`, `next_run_at` gives back even a past `runAt`, here 5, so taking its answer
  // would leave the task due again at the next scan. The run has to clear the column instead.
  EXPECT_EQ(task_column("next_run_at", id), std::nullopt) << "a once_at task runs once";
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TaskRuns, TargetSessionIsUsedWhileItExists) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("ok"), "[DONE]"}));
  const std::string session = db.add_session(agent, "Mine");
  const std::string output = R"({"targetSessionId":"  )" + session + R"(  "})";
  const std::string id = add_task("Into mine", "Hi", "manual", "{}", output);

  auto first = run(id, false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->session_id, session);

  db.exec("DELETE FROM sessions WHERE id = ?1", session);
  // Deleting the session empties the link but keeps the run. The second run then finds its target
  // gone and makes a new session with the usual title.
  EXPECT_EQ(db.text("SELECT session_id FROM task_runs WHERE id = ?1", first->id), std::nullopt);
  auto second = run(id, false);
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(second->session_id.has_value());
  EXPECT_NE(*second->session_id, session);
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", *second->session_id), "Task: Into mine");
}

TEST_F(TaskRuns, ScanStartsTheFiveEarliestDueEnabledTasks) {
  const std::string notice = R"({"mode":"notice_only"})";
  std::vector<std::string> due;
  for (int i = 0; i < 6; ++i) {
    // Due times fall from 100 to 95, so the task added last is the earliest and the expected order
    // is the reverse of insertion.
    due.push_back(add_task("Due " + std::to_string(i), "", "once_at", "{}", notice, 100 - i));
  }
  // None of these four may start. The first two are due at 1, before the others, so they would
  // head the list if the enabled check let them in; a value of 2 does not count as enabled.
  add_task("Disabled", "", "once_at", "{}", notice, 1, 0);
  add_task("Two", "", "once_at", "{}", notice, 1, 2);
  add_task("Never", "", "manual", "{}", notice, std::nullopt);
  add_task("Future", "", "once_at", "{}", notice, util::now_ms() + 3600000);

  auto started = tasks::runner::scan_and_start(app);

  EXPECT_EQ(started, (std::vector<std::string>{due[5], due[4], due[3], due[2], due[1]}));
  // The scan returns before its runs are done, so the columns are read only after all five have
  // reported.
  ASSERT_TRUE(shell->wait_until([](const FakeShell& s) { return s.events_named("task_run_event").size() == 5; }));
  EXPECT_EQ(task_column("next_run_at", due[5]), std::nullopt) << "a once_at task runs once";
  EXPECT_EQ(task_column("last_run_at", due[0]), std::nullopt) << "the sixth waits for the next scan";

  // The first five have lost their next run time, which leaves only the task due at 100.
  EXPECT_EQ(tasks::runner::scan_and_start(app), std::vector<std::string>{due[0]});
  ASSERT_TRUE(shell->wait_until([](const FakeShell& s) { return s.events_named("task_run_event").size() == 6; }));
}

}  // namespace
}  // namespace tasks_test
