// The task commands through the real dispatcher: what each stores and
// answers, how ids and schedules are handled, and their error texts in both
// languages. The clock is fixed so that next run times are exact.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "task_fixture.h"

namespace tasks_test {
namespace {

// Sends create, update, toggle, delete and list commands through `call` and compares the JSON they
// answer with exact values, reading the database directly where the answer does not show enough.
// `now` is what the replaced clock returns, so a test moves time by assigning to it between two
// commands, and creation, update and next run stamps follow from it. Next runs also depend on the
// zone, so both are pinned. Run rows and the last run time are written by SQL, so no task has to
// run here.
class TaskCommands : public TaskDb {
 protected:
  void SetUp() override {
    TaskDb::SetUp();
    // The lambda reads `now` on each call, so an assignment in a test counts from the next command
    // on.
    util::set_clock_for_testing([this] { return now; });
  }
  // The clock still points into this fixture and has to be replaced before the fixture is
  // destroyed.
  void TearDown() override { util::set_clock_for_testing({}); }

  // Answers null after a failure, since a function that returns a value cannot use ASSERT; reading
  // an id from that null as a string then throws and ends the test.
  json create(const json& input) {
    auto task = call("create_task", {{"input", input}});
    EXPECT_TRUE(task.ok()) << task.error();
    return task.ok() ? task.value() : json();
  }

  // The sign in a TZ string counts westward, so `CST-8` lies east of Greenwich and matches the
  // offset 8 given to `wall`.
  ScopedTimeZone zone{"CST-8"};
  int64_t now = wall(2024, 4, 10, 10, 0, 8);  // after a 09:00 daily time
};

TEST_F(TaskCommands, CreateStoresTheNormalisedTaskAndListsIt) {
  json input = task_input("  Brief  ");
  input["enabled"] = false;
  input["agentId"] = " " + agent + " ";
  input["triggerType"] = " daily ";
  input["timezone"] = "  ";
  input["outputConfigJson"] = R"( {"targetSessionId":"", "mode":"chat"} )";

  json task = create(input);

  EXPECT_TRUE(task["id"].get<std::string>().starts_with("task_"));
  EXPECT_EQ(task["name"], "Brief");
  EXPECT_EQ(task["enabled"], false);
  EXPECT_EQ(task["agentId"], agent);
  EXPECT_EQ(task["agentName"], "Helper");
  EXPECT_EQ(task["triggerType"], "daily");
  EXPECT_EQ(task["timezone"], "Asia/Shanghai");
  EXPECT_EQ(task["outputConfigJson"], R"({"mode":"chat","targetSessionId":""})");
  EXPECT_EQ(task["nextRunAt"], wall(2024, 4, 11, 9, 0, 8)) << "computed for a disabled task too";
  EXPECT_TRUE(task["lastRunAt"].is_null());
  EXPECT_TRUE(task["lastRunStatus"].is_null());
  EXPECT_EQ(task["createdAt"], now);
  EXPECT_EQ(task["updatedAt"], now);

  // Gives the second task a later stamp, so that its place at the head of the list does not rest
  // on a tie.
  now += 1000;
  json again = create(input);
  EXPECT_NE(again["id"], task["id"]);
  auto list = call("list_tasks");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], again);
}

TEST_F(TaskCommands, UpdateRecomputesTheScheduleAndKeepsCreationAndLastRun) {
  json task = create(task_input());
  const std::string id = task["id"];
  db.exec("UPDATE tasks SET last_run_at = 77 WHERE id = ?1", id);
  // The stored next run, 11 April 09:00, is now half an hour past, so an update that kept it would
  // not give the expected 12 April.
  now = wall(2024, 4, 11, 9, 30, 8);

  json input = task_input("Renamed");
  auto updated = call("update_task", {{"taskId", "  " + id + "\u3000"}, {"input", input}});

  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["name"], "Renamed");
  EXPECT_EQ((*updated)["nextRunAt"], wall(2024, 4, 12, 9, 0, 8));
  EXPECT_EQ((*updated)["lastRunAt"], 77);
  EXPECT_EQ((*updated)["createdAt"], task["createdAt"]);
  EXPECT_EQ((*updated)["updatedAt"], now);
}

TEST_F(TaskCommands, ErrorsAreTranslatedAndChecksComeBeforeExistence) {
  json bad = task_input();
  bad["name"] = "";
  EXPECT_EQ(call("update_task", {{"taskId", "task_missing"}, {"input", task_input()}}).error(),
            "Could not find the task to update.");
  // Same missing task, but the empty name is reported: the input is checked before the task is
  // looked up.
  EXPECT_EQ(call("update_task", {{"taskId", "task_missing"}, {"input", bad}}).error(), "Task name is required.");
  EXPECT_EQ(call("toggle_task", {{"taskId", "task_missing"}, {"enabled", true}}).error(), "Task not found.");
  EXPECT_EQ(call("list_task_runs", {{"taskId", "task_missing"}}).error(), "Task not found.");
  EXPECT_TRUE(call("create_task", json::object()).error().starts_with("invalid args `input` for command `create_task`: "));
  json no_prompt = task_input();
  no_prompt.erase("prompt");
  EXPECT_EQ(call("create_task", {{"input", no_prompt}}).error(),
            "invalid args `input` for command `create_task`: missing field `prompt`");

  db.set_language("zh-CN");
  EXPECT_EQ(call("toggle_task", {{"taskId", "task_missing"}, {"enabled", false}}).error(), "找不到任务");
  EXPECT_EQ(call("create_task", {{"input", bad}}).error(), "任务名称不能为空");
  EXPECT_EQ(call("list_tasks")->size(), 0u) << "nothing stored by a failed create";
}

TEST_F(TaskCommands, DisablingKeepsTheNextRunAndEnablingRecomputesIt) {
  json task = create(task_input());
  const std::string id = task["id"];
  const json first_next = task["nextRunAt"];

  // The next run stored at creation, 11 April 09:00, is over a day old by now; disabling leaves
  // even this overdue time alone.
  now = wall(2024, 4, 12, 10, 0, 8);
  auto off = call("toggle_task", {{"taskId", id}, {"enabled", false}});
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ((*off)["nextRunAt"], first_next);
  EXPECT_EQ((*off)["updatedAt"], now);

  auto on = call("toggle_task", {{"taskId", " " + id}, {"enabled", true}});
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["enabled"], true);
  EXPECT_EQ((*on)["nextRunAt"], wall(2024, 4, 13, 9, 0, 8)) << "09:00 has passed, so tomorrow";
}

TEST_F(TaskCommands, DeleteTakesTheRunsAlongAndIsReportedOnce) {
  json task = create(task_input());
  const std::string id = task["id"];
  db.exec("INSERT INTO task_runs (id, task_id, status, started_at, created_at) VALUES ('r1', ?1, 'success', 1, 1)",
          id);

  auto deleted = call("delete_task", {{"taskId", id + " "}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_runs"), 0);
  EXPECT_EQ(call("delete_task", {{"taskId", id}}).error(), "Could not find the task to delete.");
  EXPECT_EQ(call("list_task_runs", {{"taskId", id}}).error(), "Task not found.");
}

// Stamps 1 to 60 with a limit of 50 leave runs 60 down to 11, so index 49 is `run_11`.
TEST_F(TaskCommands, RunListHoldsTheFiftyNewestNewestFirst) {
  const std::string id = create(task_input())["id"];
  auto empty = call("list_task_runs", {{"taskId", id}});
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(*empty, json::array());

  for (int i = 1; i <= 60; ++i) {
    db.exec("INSERT INTO task_runs (id, task_id, status, started_at, created_at) VALUES (?1, ?2, 'success', ?3, ?3)",
            "run_" + std::to_string(i), id, i);
  }
  // The expected `durationMs` stays 0 although the run spans 60 to 99: the list gives the stored
  // column and does not work it out.
  db.exec("UPDATE task_runs SET session_id = NULL, finished_at = 99 WHERE id = 'run_60'");

  auto runs = call("list_task_runs", {{"taskId", id}});
  ASSERT_TRUE(runs.ok()) << runs.error();
  ASSERT_EQ(runs->size(), 50u);
  EXPECT_EQ((*runs)[0],
            json::parse(R"({"id":"run_60","taskId":")" + id +
                        R"(","sessionId":null,"status":"success","startedAt":60,"finishedAt":99,)"
                        R"("inputSnapshotJson":"{}","outputText":"","errorMessage":"","durationMs":0,"createdAt":60})"));
  EXPECT_EQ((*runs)[49]["id"], "run_11");

  auto task = call("list_tasks");
  EXPECT_EQ((*task)[0]["lastRunStatus"], "success");
}

}  // namespace
}  // namespace tasks_test
