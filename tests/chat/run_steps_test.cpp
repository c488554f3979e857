// Live run steps and the chat_delta event.
#include <gtest/gtest.h>

#include "chat/chat_delta.h"
#include "chat/run_steps.h"
#include "platform/clock.h"
#include "sessions/session_db.h"
#include "workflow/stored_steps.h"
#include "workflow/workflow_runs.h"

namespace {

using testdb::SessionDb;

// Checks how live run steps become rows in message_run_steps and chat_delta events. The fixture's
// step() records a step for request "req"; tests then read the rows back by sequence and the
// events from the fake shell. A new live step closes the running one before it, so the order of
// calls and the hand-moved clock decide each row's status and latency. keys_of returns keys in the
// object's own order, so comparing them with kDeltaKeys checks the order as well as the set.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// A missing, extra or moved key fails the comparison, so a value that is absent must be sent as
// null and not left out.
const std::vector<std::string> kDeltaKeys{"requestId", "sessionId", "delta",     "done",   "error",
                                          "status",    "skillName", "phase",     "detail", "speakable"};

// rows() fills this by position, so the order of the members, of the SELECT columns and of the
// reads must change together. The optionals stand for columns that may be NULL, such as the finish
// time of a running step.
struct StepRow {
  std::string phase, status;
  std::optional<std::string> skill_name, detail;
  std::optional<int64_t> finished_at, latency_ms;
  int64_t started_at = 0, sequence = 0;
};

class RunSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    util::set_clock_for_testing([this] { return now; });
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  std::vector<StepRow> rows(const std::string& request) {
    // The connection lock is held until this returns, so tests that take it themselves let it go
    // first.
    auto conn = db.state().db.lock();
    auto all = conn.value()->query_all(
        "SELECT phase, status, skill_name, detail, finished_at, latency_ms, started_at, sequence "
        "FROM message_run_steps WHERE request_id = ?1 ORDER BY sequence",
        [](const sqlite::Statement& r) {
          return StepRow{r.column_text(0),         r.column_text(1),         r.column_optional_text(2),
                         r.column_optional_text(3), r.column_optional_int(4), r.column_optional_int(5),
                         r.column_int(6),           r.column_int(7)};
        },
        request);
    EXPECT_TRUE(all.ok()) << all.error();
    // A failed query gives an empty list after the recorded failure, so the size assertion in the
    // test stops it before any row is indexed.
    return all.ok() ? all.take_value() : std::vector<StepRow>{};
  }

  void step(const std::string& phase, const std::string& label, std::optional<std::string> skill = std::nullopt,
            std::optional<std::string> detail = std::nullopt) {
    // No result is checked here: what a step did shows only in the rows and events.
    chat::commands::record_run_step(shell, db.state(), "req", session, phase, label, std::move(skill),
                                    std::move(detail));
  }

  int64_t now = 10'000;
  SessionDb db;
  FakeShell shell;
  // Declared after db because the initializer already adds an agent and a session to it.
  std::string session = db.add_session(db.add_agent("A"));
};

TEST_F(RunSteps, ALiveStepIsStoredRunningAndSentWithEveryKey) {
  step("preparing", "Preparing context", std::nullopt, "Reading history");
  auto stored = rows("req");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "running");
  EXPECT_EQ(stored[0].sequence, 1);
  EXPECT_EQ(stored[0].started_at, 10'000);
  // Finish time and latency stay empty until a later step closes this row.
  EXPECT_FALSE(stored[0].finished_at.has_value());
  EXPECT_FALSE(stored[0].latency_ms.has_value());
  EXPECT_EQ(stored[0].detail, "Reading history");

  auto events = shell.events_named("chat_delta");
  ASSERT_EQ(events.size(), 1u);
  const json& delta = events[0].payload;
  EXPECT_EQ(keys_of(delta), kDeltaKeys);
  EXPECT_EQ(delta["requestId"], "req");
  EXPECT_EQ(delta["sessionId"], session);
  EXPECT_EQ(delta["delta"], "");
  EXPECT_EQ(delta["done"], false);
  EXPECT_TRUE(delta["error"].is_null());
  EXPECT_EQ(delta["status"], "Preparing context");
  EXPECT_TRUE(delta["skillName"].is_null());
  EXPECT_EQ(delta["phase"], "preparing");
  EXPECT_EQ(delta["detail"], "Reading history");
  EXPECT_TRUE(delta["speakable"].is_null());
}

TEST_F(RunSteps, EachLiveStepClosesTheRunningOneBeforeIt) {
  step("preparing", "p");
  // The first step starts at 10,000 and is closed by the second at 10,250, which gives its latency
  // of 250. The second runs from there to 10,290, which gives 40.
  now += 250;
  step("tool_calling", "Calling skill: calculator", "calculator");
  now += 40;
  step("tool_done", "calculator completed", "calculator");
  // These 10 ms must not reach any row: tool_done was already finished when written at 10,290, so
  // the "done" step has nothing to close.
  now += 10;
  step("done", "Done");

  auto stored = rows("req");
  ASSERT_EQ(stored.size(), 3u);  // "done" writes no row
  EXPECT_EQ(stored[0].status, "done");
  EXPECT_EQ(stored[0].latency_ms, 250);
  EXPECT_EQ(stored[0].finished_at, 10'250);
  EXPECT_EQ(stored[1].status, "done");
  EXPECT_EQ(stored[1].latency_ms, 40);
  EXPECT_EQ(stored[1].skill_name, "calculator");
  EXPECT_EQ(stored[2].status, "done");
  EXPECT_EQ(stored[2].latency_ms, 0);  // finished at once
  EXPECT_EQ(stored[2].finished_at, 10'290);

  auto events = shell.events_named("chat_delta");
  // Four events for three rows: "done" is sent to the page although it is not stored.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].payload["phase"], "done");
  // The phase "done" does not set the done flag; in these tests the flag is true only when
  // emit_delta is told so.
  EXPECT_EQ(events[3].payload["done"], false);
  EXPECT_EQ(events[3].payload["status"], "Done");
}

TEST_F(RunSteps, StatusFollowsThePhase) {
  // No status means that no row is written. The match is exact, so "Error" with a capital falls
  // through to "running", as "model_request" does.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"error", "error"},          {"tool_done", "done"},  {"tool_cancelled", "cancelled"},
      {"generation_cancelled", "cancelled"}, {"done", std::nullopt}, {"Error", "running"},
      {"model_request", "running"},
  };
  for (const auto& [phase, status] : cases) EXPECT_EQ(chat::run_steps::live_status(phase), status) << phase;
}

TEST_F(RunSteps, StoredAndLiveStepsShareOneSequence) {
  // The lambda's scope lets the connection lock go before the first step() needs the database.
  auto run = [&] {
    auto conn = db.state().db.lock();
    return workflow::context::start_workflow_run(*conn.value(), "req", session, "chat", "hi").take_value();
  }();
  step("preparing", "p");
  {
    // The inner block releases the lock again before the next live step.
    auto conn = db.state().db.lock();
    ASSERT_TRUE(workflow::context::record_workflow_step(*conn.value(), "req", session, "prepare_context", "ctx",
                                                        std::nullopt, "done")
                    .ok());
  }
  step("model_request", "m");
  auto stored = rows("req");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[1].phase, "prepare_context");
  // The stored step takes number 2 after the live step's 1, and the next live step goes on with 3,
  // so sorting by sequence gives the true order of both kinds.
  EXPECT_EQ(stored[1].sequence, 2);
  EXPECT_EQ(stored[2].sequence, 3);
  EXPECT_EQ(stored[0].status, "done");  // closed by the third, not by the stored step
  // The clock never moves here, so closing gives a latency of zero, not an empty one.
  EXPECT_EQ(stored[0].latency_ms, 0);
  EXPECT_FALSE(run.empty());
}

TEST_F(RunSteps, APoisonedDatabaseStillReachesThePage) {
  // With the lock poisoned the row cannot be written, yet the event must still go out. Only events
  // are read from here on, since rows() needs the same lock.
  db.state().db.poison();
  step("preparing", "still shown");
  auto events = shell.events_named("chat_delta");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["status"], "still shown");
}

TEST(ChatDelta, TheFinalDeltaCarriesTheFixedDoneMarks) {
  FakeShell shell;
  // With done set and no error given, emit_delta fills in status and phase itself; the plain piece
  // after it must keep a null status.
  chat::emit_delta(shell, "r", "s", "", true, std::nullopt, std::nullopt);
  chat::emit_delta(shell, "r", "s", "piece", false, std::nullopt, false);
  chat::emit_delta(shell, "r", "s", "oops", false, std::string("Model failed"), true);
  auto events = shell.events_named("chat_delta");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload["status"], "已完成");
  EXPECT_EQ(events[0].payload["phase"], "done");
  EXPECT_EQ(events[0].payload["done"], true);
  EXPECT_TRUE(events[0].payload["speakable"].is_null());
  EXPECT_TRUE(events[1].payload["status"].is_null());
  EXPECT_EQ(events[1].payload["speakable"], false);  // false is not null
  EXPECT_EQ(events[2].payload["error"], "Model failed");
  for (const auto& e : events) EXPECT_EQ(keys_of(e.payload), kDeltaKeys);
}

}  // namespace
