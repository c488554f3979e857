// Regenerating a reply: which messages go, which one is answered again, and
// what the new run records.
#include <gtest/gtest.h>

#include <tuple>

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
  db.add_message(session, "assistant", "older reply", 90);
  db.add_message(session, "user", " second ", 102);
  const std::string old_reply = db.add_message(session, "assistant", "old one", 103);
  db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, status, started_at, "
          "created_at, updated_at) VALUES ('step_old', ?1, 'request_old', ?2, 'responding', 'x', 'done', 1, 1, 1)",
          session, old_reply);
  db.exec("INSERT INTO token_usage (id, request_id, session_id, message_id, agent_id, created_at) "
          "VALUES ('usage_old', 'request_old', ?1, ?2, ?3, 1)",
          session, old_reply, agent);
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("new answer"), "[DONE]"}));

  auto run = regenerate();

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(contents(listed()),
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

TEST_F(Regenerate, OnlyAReplyOfTheNewestTurnIsDeleted) {
  struct Case {
    const char* what;
    std::vector<std::tuple<std::string, std::string, int64_t>> history;  // role, content, created_at; stored in order
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a send failed after storing its question: the earlier answer stays",
       {{"user", "q1", 100}, {"assistant", "Answer to question one", 101}, {"user", "q2", 102}},
       {"user:q1", "assistant:Answer to question one", "user:q2", "assistant:regenerated"}},
      {"a reply stored in the question's millisecond, after it, is the turn's reply",
       {{"user", "q1", 100}, {"assistant", "old", 100}},
       {"user:q1", "assistant:regenerated"}},
      {"a reply stored before the question in its millisecond belongs to the turn before",
       {{"assistant", "greeting", 100}, {"user", "q1", 100}},
       {"assistant:greeting", "user:q1", "assistant:regenerated"}},
      {"of two replies in one millisecond the one stored last is the newest",
       {{"user", "q1", 100}, {"assistant", "first reply", 200}, {"assistant", "second reply", 200}},
       {"user:q1", "assistant:first reply", "assistant:regenerated"}},
  };
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("regenerated"), "[DONE]"}));
  // Without the index the database may return either of two rows of one
  // millisecond unless the order names the storing order too.
  db.exec("DROP INDEX idx_messages_session_created_at");
  for (const auto& c : cases) {
    session = db.add_session(agent);
    request_id = "request_" + ids::new_uuid();
    for (const auto& [role, content, at] : c.history) db.add_message(session, role, content, at);

    auto run = regenerate();

    ASSERT_TRUE(run.ok()) << c.what << ": " << run.error();
    EXPECT_EQ(contents(listed()), c.after) << c.what;
  }
}

TEST_F(Regenerate, WithoutAUserMessageNothingIsDeleted) {
  EXPECT_EQ(regenerate().error(), "No user message is available to regenerate.");
  db.add_message(session, "assistant", "lonely", 5);
  db.set_language("zh-CN");
  request_id = "request_" + ids::new_uuid();
  EXPECT_EQ(regenerate().error(), "没有可重新生成的用户消息");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", session), 1);
  EXPECT_TRUE(completions().empty());
}

}  // namespace
}  // namespace engine_test
