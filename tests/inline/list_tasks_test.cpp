/*
 * Checks what list_tasks answers: the JSON shape of a task, the order of the list, and the values
 * joined in from agents and task runs. Rows are written straight to the tables, which lets the
 * tests store flags and column types that are out of the ordinary. The whole list is one result,
 * so a single unreadable row turns it into an error.
 */
#include <gtest/gtest.h>

#include "inline/inline_fixture.h"
#include "platform/lock.h"

namespace inline_test {
namespace {

class ListTasks : public InlineCommands {};

TEST_F(ListTasks, EmptyTableAnswersAnEmptyArray) {
  // The command is sent with the default empty object, as it needs no arguments.
  auto answer = call("list_tasks");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(jsonx::dump(*answer), "[]");
}

TEST_F(ListTasks, WritesEveryFieldInOrderWithNullsForAbsentValues) {
  std::string agent = db_.add_agent("Helper");
  std::string id = add_task("Daily digest", 100, agent);
  // The writer leaves these columns alone, so they are filled here to give the answer real values.
  // No run is added, which is why lastRunStatus is still null.
  db_.exec("UPDATE tasks SET description = 'd', trigger_type = 'daily', trigger_config_json = '{\"time\":\"09:00\"}', "
           "prompt = 'p', next_run_at = 200, last_run_at = 150 WHERE id = ?1",
           id);
  auto answer = call("list_tasks");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 1u);
  // Fields this test never wrote, such as timezone and the various config texts, show their
  // defaults. triggerConfigJson stays a string holding JSON and is not nested, hence the escaped
  // quotes.
  EXPECT_EQ(jsonx::dump((*answer)[0]),
            R"({"id":")" + id + R"(","name":"Daily digest","description":"d","taskType":"scheduled","enabled":true,)"
            R"("agentId":")" + agent + R"(","agentName":"Helper","triggerType":"daily",)"
            R"("triggerConfigJson":"{\"time\":\"09:00\"}","timezone":"Asia/Shanghai","prompt":"p",)"
            R"("contextConfigJson":"{}","outputConfigJson":"{}","notificationConfigJson":"{}",)"
            R"("permissionConfigJson":"{}","retryConfigJson":"{}","nextRunAt":200,"lastRunAt":150,)"
            R"("lastRunStatus":null,"createdAt":5,"updatedAt":100})");
}

TEST_F(ListTasks, NewestUpdatedFirstWithLatestRunStatusAndDeletedAgents) {
  std::string agent = db_.add_agent("Gone");
  // The stamps 300, 200 and 100 fix the places 0, 1 and 2 in the list. This task must stay listed
  // even after its agent is deleted.
  std::string orphan = add_task("orphan", 300, agent);
  db_.exec("DELETE FROM agents WHERE id = ?1", agent);  // clears agent_id through the foreign key
  std::string running = add_task("running", 200);
  // Two runs for one task must not list it twice: the size below is 3, and the run created at 20
  // supplies the status, not the one at 10.
  add_task_run(running, "success", 10);
  add_task_run(running, "running", 20);  // a run under way still counts as the latest
  std::string odd = add_task("odd flag", 100, std::nullopt, 2);

  auto answer = call("list_tasks");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(answer->size(), 3u);
  const json& first = (*answer)[0];
  const json& second = (*answer)[1];
  const json& third = (*answer)[2];
  EXPECT_EQ(first["id"], orphan);
  EXPECT_TRUE(first["agentId"].is_null());
  EXPECT_TRUE(first["agentName"].is_null());
  EXPECT_EQ(second["id"], running);
  EXPECT_EQ(second["lastRunStatus"], "running");
  EXPECT_EQ(third["id"], odd);
  EXPECT_EQ(third["enabled"], true);  // anything but 0 reads as enabled
  EXPECT_TRUE(third["lastRunStatus"].is_null());
}

TEST_F(ListTasks, ARowOfTheWrongStorageClassFailsTheWholeList) {
  // The good row is newer and sorts ahead of the bad one, yet it isn't answered: no partial list
  // comes back.
  add_task("fine", 200);
  std::string bad = add_task("bad", 100);
  // INTEGER affinity keeps text that is not a number as text.
  db_.exec("UPDATE tasks SET next_run_at = 'soon' WHERE id = ?1", bad);
  auto answer = call("list_tasks");
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("Invalid column type"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace inline_test
