// Requests of one session that run at the same time: each answers its own
// question, a regeneration answers the turn it was called for, a reply and
// its usage stay together, and a session deleted under a reply is said so.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "chat/regenerate.h"
#include "engine_fixture.h"
#include "sessions/session_commands.h"

namespace engine_test {
namespace {

const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

std::string answer_to(const std::string& question) { return "A[" + question + "]"; }

/// The question a prompt ends with: the content of its last message, which
/// must be the user's.
std::string last_question(const fakes::RecordedRequest& request) {
  const json messages = request.json_body()["messages"];
  if (messages.empty() || messages.back()["role"] != "user") return "<not a question>";
  return messages.back()["content"].get<std::string>();
}

class SideBySide : public EngineDb {
 protected:
  void SetUp() override {
    EngineDb::SetUp();
    // The provider answers the question each prompt ends with, so a stored
    // answer tells which question its request was given. `held` keeps each
    // answer back until the test lets it go.
    fake.set_responder([this](const fakes::RecordedRequest& request) -> std::optional<ScriptedResponse> {
      auto response = ScriptedResponse::event_stream({});
      response.chunks.push_back({"data: " + piece(answer_to(last_question(request))) + "\n\ndata: " + kUsage +
                                     "\n\ndata: [DONE]\n\n",
                                 0ms, held});
      return response;
    });
  }

  Result<chat::commands::GenerationRunResult> send_as(const std::string& content, const std::string& id) {
    return chat::commands::send_user_message(app, session, content, id, db.state(), options);
  }

  Result<chat::commands::GenerationRunResult> regenerate_as(const std::string& id) {
    return chat::commands::regenerate_message(app, db.state(), session, id, options);
  }

  /// The session's messages as "role:content", in the history's order.
  std::vector<std::string> contents() {
    std::vector<std::string> out;
    for (const auto& m : listed()) out.push_back(m.role + ":" + m.content);
    return out;
  }

  /// Lets the held answers go until `run` has ended: an answer whose
  /// connection reaches its hold only after a release waits for the next.
  Result<chat::commands::GenerationRunResult> release_until_answered(
      std::future<Result<chat::commands::GenerationRunResult>>& run) {
    while (run.wait_for(20ms) != std::future_status::ready) fake.release_stalls();
    return run.get();
  }

  int64_t usage_rows_without_their_reply() {
    return db.count(
        "SELECT COUNT(*) FROM token_usage u WHERE u.message_id IS NULL OR NOT EXISTS "
        "(SELECT 1 FROM messages m WHERE m.id = u.message_id AND m.role = 'assistant')");
  }

  std::atomic<bool> held{false};
};

TEST_F(SideBySide, SendsAtOnceEachAnswerTheirOwnQuestion) {
  // The sends are let go together, so their questions are stored and their
  // contexts read in whatever order the threads take.
  constexpr int kSends = 8;
  std::vector<std::future<Result<chat::commands::GenerationRunResult>>> runs;
  {
    auto hold_database = db.state().db.lock();
    for (int n = 0; n < kSends; ++n) {
      runs.push_back(std::async(std::launch::async, [this, n] {
        return send_as("q" + std::to_string(n), "request_" + ids::new_uuid());
      }));
    }
  }
  for (int n = 0; n < kSends; ++n) {
    auto run = runs[n].get();
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->reply, answer_to("q" + std::to_string(n)));
  }

  // Every question was asked once, and no prompt holds a question stored
  // after its own.
  std::map<std::string, int> stored_at;
  for (const auto& m : listed()) {
    if (m.role == "user") stored_at.emplace(m.content, static_cast<int>(stored_at.size()));
  }
  ASSERT_EQ(stored_at.size(), static_cast<size_t>(kSends));
  std::set<std::string> asked;
  for (const auto& request : completions()) {
    const std::string own = last_question(request);
    ASSERT_TRUE(stored_at.contains(own)) << own;
    EXPECT_TRUE(asked.insert(own).second) << own << " was asked twice";
    const json body = request.json_body();
    for (const auto& message : body["messages"]) {
      if (message["role"] != "user") continue;
      EXPECT_LE(stored_at[message["content"]], stored_at[own])
          << "the prompt for " << own << " holds " << message["content"] << ", stored after it";
    }
  }
  EXPECT_EQ(asked.size(), static_cast<size_t>(kSends));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage"), kSends);
  EXPECT_EQ(usage_rows_without_their_reply(), 0);
}

TEST_F(SideBySide, ARegenerationAnswersTheTurnItWasCalledForWhateverIsSentMeanwhile) {
  db.add_message(session, "user", "q0", 100);
  db.add_message(session, "assistant", "first answer to q0", 101);
  // A send stores its question just after the regeneration chose its turn,
  // before the regeneration reads its context.
  db.exec("CREATE TRIGGER a_send_meanwhile AFTER INSERT ON agent_workflow_runs WHEN NEW.kind = 'regenerate' "
          "BEGIN INSERT INTO messages (id, session_id, role, content, created_at) "
          "VALUES ('message_q1', NEW.session_id, 'user', 'q1', 102); END");

  auto run = regenerate_as(request_id);

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, answer_to("q0"));
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:q0", "user:q1", "assistant:A[q0]"}));
  const auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(last_question(sent[0]), "q0");
  EXPECT_EQ(sent[0].json_body()["messages"].size(), 2u) << "system and q0: neither the old reply nor q1";
}

TEST_F(SideBySide, ARegenerationPairLeavesEveryUsageRowWithItsReply) {
  db.add_message(session, "user", "q0", 100);
  db.add_message(session, "assistant", "a reply whose run failed", 101);

  // Two at once: both replace the reply that was there when they were
  // called; neither takes the other's.
  held = true;
  auto first = std::async(std::launch::async, [this] { return regenerate_as("request_" + ids::new_uuid()); });
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  auto second = std::async(std::launch::async, [this] { return regenerate_as("request_" + ids::new_uuid()); });
  ASSERT_TRUE(fake.wait_for_requests(2, 10s));
  held = false;
  ASSERT_TRUE(release_until_answered(first).ok());
  ASSERT_TRUE(release_until_answered(second).ok());
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:q0", "assistant:A[q0]", "assistant:A[q0]"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage"), 2);
  EXPECT_EQ(usage_rows_without_their_reply(), 0);

  // The same command twice (one request id): the second cannot open its run
  // and deletes nothing, so the first reply keeps its usage.
  auto once = regenerate_as(request_id);
  ASSERT_TRUE(once.ok()) << once.error();
  auto twice = regenerate_as(request_id);
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.error().find("UNIQUE"), std::string::npos) << twice.error();
  EXPECT_EQ(contents(), (std::vector<std::string>{"user:q0", "assistant:A[q0]", "assistant:A[q0]"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage u JOIN messages m ON m.id = u.message_id "
                     "WHERE u.request_id = ?1",
                     request_id),
            1);
  // The reply the first of them replaced keeps its usage row (its tokens
  // were spent) without a message: the only such row.
  EXPECT_EQ(usage_rows_without_their_reply(), 1);
}

TEST_F(SideBySide, ARunForAStoredMessageAnswersThatMessage) {
  // The channel pipeline passes the message it stored; other requests store
  // theirs in the same millisecond and later.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> stored_after;
  };
  const Case cases[] = {
      {"a later question", {{"a later question", 501}}},
      {"a question stored after it in its millisecond", {{"same millisecond", 500}, {"later still", 502}}},
  };
  for (const auto& c : cases) {
    session = db.add_session(agent);
    const std::string stored = db.add_message(session, "user", "from the channel", 500);
    for (const auto& [content, at] : c.stored_after) db.add_message(session, "user", content, at);

    auto run = chat::commands::answer_user_message(app, db.state(), session, {stored, "from the channel", 500},
                                                   "channel_request_" + ids::new_uuid(), options);

    ASSERT_TRUE(run.ok()) << c.what << ": " << run.error();
    EXPECT_EQ(run->reply, answer_to("from the channel")) << c.what;
  }
}

TEST_F(SideBySide, ASessionDeletedDuringItsReplyIsSaidSo) {
  held = true;
  auto pending = send_async("are you there?");
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  ASSERT_TRUE(sessions::delete_session(db.state(), session).ok());
  auto run = release_until_answered(pending);

  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "The session was deleted while its reply was being generated, so the reply was not saved.");
  for (const char* table : {"messages", "token_usage", "agent_workflow_runs", "message_run_steps"}) {
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = ?1", session), 0) << table;
  }

  // Also when it goes before the run opens, in the interface's language.
  db.set_language("zh-CN");
  held = false;
  session = db.add_session(agent);
  db.exec("CREATE TRIGGER gone_before_the_run AFTER INSERT ON message_run_steps WHEN NEW.phase = 'preparing' "
          "BEGIN DELETE FROM sessions WHERE id = NEW.session_id; END");
  request_id = "request_" + ids::new_uuid();
  EXPECT_EQ(send("hello").error(), "会话在生成回复期间已被删除，回复未保存。");
}

}  // namespace
}  // namespace engine_test
