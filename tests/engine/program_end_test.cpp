// The program's end while replies are being written: what the user saw is
// stored, marked incomplete, and no run stays "running".
#include <gtest/gtest.h>

#include "chat/program_end.h"
#include "engine_fixture.h"

namespace engine_test {
namespace {

class ProgramEnd : public EngineDb {
 protected:
  void TearDown() override {
    chat::program_end::resume_for_testing();
    EngineDb::TearDown();
  }

  std::string run_row(const std::string& of_request) {
    return db.text("SELECT status || '|' || error_message FROM agent_workflow_runs WHERE request_id = ?1", of_request)
        .value_or("<no run>");
  }
};

TEST_F(ProgramEnd, AReplyCutByTheEndIsStoredIncompleteAndItsRunClosed) {
  auto held = ScriptedResponse::event_stream({"data: " + piece("Once upon") + "\n\n"});
  held.chunks.push_back({"data: " + piece(" a time") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);
  auto pending = send_async("Tell me a story");
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) {
    auto outline = delta_outline();
    return std::find(outline.begin(), outline.end(), "Once upon") != outline.end();
  }));

  chat::program_end::stop_replies();
  // A generous bound that only catches a hang: the provider never lets go.
  EXPECT_EQ(chat::program_end::wait_for_replies(std::chrono::steady_clock::now() + 20s), 0u);
  auto run = pending.get();
  fake.release_stalls();

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string reason = "The program ended while the reply was being generated; the saved reply may be cut off.";
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(run->error, reason);
  const auto stored = listed();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].content, "Once upon");
  // The page marks a reply incomplete by this step, live and in the history.
  ASSERT_FALSE(stored[1].run_steps.empty());
  EXPECT_EQ(stored[1].run_steps.back().label, "Reply incomplete");
  EXPECT_EQ(stored[1].run_steps.back().status, "error");
  EXPECT_EQ(stored[1].run_steps.back().detail, reason);
  EXPECT_EQ(run_row(request_id), "failed|" + reason);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage WHERE request_id = ?1", request_id), 0);

  // A reply that starts once the end has begun never reaches the provider,
  // and its run is closed as well.
  const std::string late = "request_" + ids::new_uuid();
  auto after = chat::commands::send_user_message(app, session, "one more", late, db.state(), options);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(run_row(late), "failed|" + reason);
  EXPECT_EQ(completions().size(), 1u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM agent_workflow_runs WHERE status = 'running'"), 0);
}

}  // namespace
}  // namespace engine_test
