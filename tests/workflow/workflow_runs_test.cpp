// Workflow-run records and stored steps on a real database.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "sessions/session_db.h"
#include "workflow/stored_steps.h"
#include "workflow/workflow_runs.h"

namespace {

using testdb::SessionDb;
namespace wf = workflow::context;

// Drives a workflow run from opening through agent attribution to its close, then reads the table
// back with plain SQL, so the expectations rest on stored columns and not on what the calls
// return. The fixture holds one locked connection for the length of a test and replaces the clock
// with its own `now`, which tests advance by hand to get exact timestamps and latencies. Stored
// steps are checked the same way, together with their effect on the run that owns the request.
// RunRow is a snapshot: later writes don't alter one already read.
struct RunRow {
  std::optional<std::string> agent_id;
  std::string kind, status, input_preview, output_preview, error_message;
  std::optional<int64_t> finished_at, latency_ms;
  int64_t updated_at = 0;
};

class WorkflowRuns : public ::testing::Test {
 protected:
  // The callback reads `now` through `this` at each call, so `now += 100` takes effect without
  // installing it again. TearDown must remove it before the fixture is destroyed, or it would
  // point at a dead object.
  void SetUp() override {
    util::set_clock_for_testing([this] { return now; });
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  sqlite::Connection& conn() { return *guard.value(); }

  RunRow row(const std::string& id) {
    auto found = conn().query_row(
        "SELECT agent_id, kind, status, input_preview, output_preview, error_message, finished_at, latency_ms, "
        "updated_at FROM agent_workflow_runs WHERE id = ?1",
        [](const sqlite::Statement& r) {
          // Aggregate initialisation goes by position, so the SELECT list, the column indexes 0 to
          // 8 and the field order of RunRow must change together.
          return RunRow{r.column_optional_text(0), r.column_text(1), r.column_text(2), r.column_text(3),
                        r.column_text(4),          r.column_text(5), r.column_optional_int(6),
                        r.column_optional_int(7),  r.column_int(8)};
        },
        id);
    // EXPECT doesn't stop the test, so a failed lookup needs the default row below instead of
    // taking a value that isn't there.
    EXPECT_TRUE(found.ok()) << found.error();
    return found.ok() ? found.take_value() : RunRow{};
  }

  int64_t now = 50'000;
  SessionDb db;
  std::string agent = db.add_agent("A");
  std::string session = db.add_session(agent);
  // Declaration order matters: the agent and session are added before the lock is taken, and the
  // guard, being last, is destroyed first, releasing the lock while `db` still exists.
  Result<PoisonableMutex<sqlite::Connection>::Guard> guard = db.state().db.lock();
};

TEST_F(WorkflowRuns, ASuccessfulRunIsOpenedAttributedAndClosed) {
  std::string input = " \n" + std::string(600, 'x');
  auto id = wf::start_workflow_run(conn(), "req-1", session, "chat", input);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_TRUE(id.value().starts_with("workflow_run_"));
  auto open = row(id.value());
  EXPECT_EQ(open.status, "running");
  // Trimming has to come before the cut to 500: cutting first would spend two places on the
  // leading space and newline and leave only 498 x's.
  EXPECT_EQ(open.input_preview, std::string(500, 'x'));
  EXPECT_FALSE(open.agent_id.has_value());
  EXPECT_FALSE(open.latency_ms.has_value());

  now += 100;
  ASSERT_TRUE(wf::set_workflow_run_agent(conn(), id.value(), agent).ok());
  EXPECT_EQ(row(id.value()).agent_id, agent);
  now += 1134;
  ASSERT_TRUE(wf::finish_workflow_run(conn(), id.value(), "success", "  the reply  ", std::nullopt).ok());
  auto closed = row(id.value());
  EXPECT_EQ(closed.status, "success");
  EXPECT_EQ(closed.output_preview, "the reply");
  EXPECT_EQ(closed.error_message, "");
  // Latency runs from the opening, not from the attribution: 50,000 + 100 + 1,134 = 51,234, less
  // 50,000 gives 1,234.
  EXPECT_EQ(closed.latency_ms, 1234);
  EXPECT_EQ(closed.finished_at, 51'234);
  EXPECT_EQ(closed.updated_at, 51'234);
}

TEST_F(WorkflowRuns, FailedAndCancelledRunsKeepTheirTexts) {
  auto failed = wf::start_workflow_run(conn(), "req-f", session, "regenerate", "hi").take_value();
  ASSERT_TRUE(wf::finish_workflow_run(conn(), failed, "failed", "", std::string("context broke")).ok());
  auto f = row(failed);
  EXPECT_EQ(f.kind, "regenerate");
  EXPECT_EQ(f.error_message, "context broke");
  // The session belongs to an agent, yet the run has none until set_workflow_run_agent is called,
  // even after it is closed.
  EXPECT_FALSE(f.agent_id.has_value());

  auto cancelled = wf::start_workflow_run(conn(), "req-c", session, "chat", "hi").take_value();
  ASSERT_TRUE(wf::finish_workflow_run(conn(), cancelled, "cancelled", "partial answer", std::nullopt).ok());
  EXPECT_EQ(row(cancelled).output_preview, "partial answer");
}

TEST_F(WorkflowRuns, OpeningFailsForAReusedRequestOrAMissingSession) {
  ASSERT_TRUE(wf::start_workflow_run(conn(), "dup", session, "chat", "a").ok());
  EXPECT_FALSE(wf::start_workflow_run(conn(), "dup", session, "chat", "b").ok());
  EXPECT_FALSE(wf::start_workflow_run(conn(), "other", "session_none", "chat", "b").ok());
  // Only the first "dup" run counts for this session; the refused second one left no row behind.
  EXPECT_EQ(conn().query_int("SELECT COUNT(*) FROM agent_workflow_runs WHERE session_id = ?1", session).value(), 1);
}

TEST_F(WorkflowRuns, StoredStepsNeedTheRequestsRunAndTouchIt) {
  auto missing = wf::record_workflow_step(conn(), "no-run", session, "prepare_context", "ctx", std::nullopt, "done");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Query returned no rows");
  // The refused step must not be stored either, so an error leaves no orphan for the request.
  EXPECT_EQ(conn().query_int("SELECT COUNT(*) FROM message_run_steps WHERE request_id = 'no-run'").value(), 0);

  auto id = wf::start_workflow_run(conn(), "req-s", session, "chat", "hi").take_value();
  now += 700;
  ASSERT_TRUE(wf::record_workflow_step(conn(), "req-s", session, "retrieve_knowledge", "kb", std::string("3 hits"),
                                       "done")
                  .ok());
  // Recording a step moves the run's own updated_at to the current clock, 50,000 + 700.
  EXPECT_EQ(row(id).updated_at, 50'700);
  auto step = conn().query_row(
      "SELECT status, detail, started_at, finished_at, latency_ms, sequence, skill_name IS NULL "
      "FROM message_run_steps WHERE request_id = 'req-s'",
      [](const sqlite::Statement& r) {
        return std::tuple(r.column_text(0), r.column_text(1), r.column_int(2), r.column_int(3), r.column_int(4),
                          r.column_int(5), r.column_int(6));
      });
  ASSERT_TRUE(step.ok()) << step.error();
  // The step starts and finishes at the same clock reading, hence latency 0; the last two values
  // are sequence 1 for the request's first step and 1 for skill_name being NULL.
  EXPECT_EQ(step.value(), std::tuple(std::string("done"), std::string("3 hits"), int64_t{50'700}, int64_t{50'700},
                                     int64_t{0}, int64_t{1}, int64_t{1}));
}

}  // namespace
