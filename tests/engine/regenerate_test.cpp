// Regenerating a reply: which messages go, which one is answered again, and
// what the new run records.
#include <gtest/gtest.h>

#include "chat/regenerate.h"
#include "engine_fixture.h"

namespace engine_test {
namespace {

class Regenerate : public EngineDb {
 protected:
  Result<chat::commands::GenerationRunResult> regenerate() {
    return chat::commands::regenerate_message(app, db.state(), session, request_id, options);
  }

  std::vector<std::string> contents(const std::vector<history::ChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.role + ":" + m.content);
    return out;
  }
};

TEST_F(Regenerate, TheNewestReplyIsReplacedAndTheNewestUserMessageAnsweredAgain) {
  db.add_message(session, "user", "first", 100);
  db.add_message(session, "assistant", "old one", 101);
  db.add_message(session, "user", " second ", 102);  // its reply was never stored
  db.add_message(session, "assistant", "older reply", 90);
  db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, status, started_at, "
          "created_at, updated_at) VALUES ('step_old', ?1, 'request_old', ?2, 'responding', 'x', 'done', 1, 1, 1)",
          session, db.text("SELECT id FROM messages WHERE content = 'old one'").value());
  db.exec("INSERT INTO token_usage (id, request_id, session_id, message_id, agent_id, created_at) "
          "VALUES ('usage_old', 'request_old', ?1, ?2, ?3, 1)",
          session, db.text("SELECT id FROM messages WHERE content = 'old one'").value(), agent);
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("new answer"), "[DONE]"}));

  auto run = regenerate();

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(contents(run->messages),
            (std::vector<std::string>{"assistant:older reply", "user:first", "user: second ", "assistant:new answer"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE id = 'step_old'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage WHERE id = 'usage_old' AND message_id IS NULL"), 1);
  EXPECT_EQ(db.text("SELECT kind || '|' || status || '|' || input_preview FROM agent_workflow_runs "
                    "WHERE request_id = ?1",
                    request_id),
            "regenerate|success|second");
  auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body()["messages"].back()["content"], " second ");
  auto outline = delta_outline();
  EXPECT_EQ(std::count(outline.begin(), outline.end(), "[preparing]"), 0);
  EXPECT_EQ(outline.front(), "[model_request]");
}

TEST_F(Regenerate, WithoutAUserMessageTheReplyIsStillDeleted) {
  EXPECT_EQ(regenerate().error(), "No user message is available to regenerate.");
  db.add_message(session, "assistant", "lonely", 5);
  db.set_language("zh-CN");
  request_id = "request_" + ids::new_uuid();
  EXPECT_EQ(regenerate().error(), "没有可重新生成的用户消息");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 0);
  EXPECT_TRUE(completions().empty());
}

}  // namespace
}  // namespace engine_test
