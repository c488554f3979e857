// Agent memory documents against the fake provider: the rewrite request and
// the stored document, the answers of 0 that write nothing, the reader
// command, and two saves for one agent at the same time.
#include <gtest/gtest.h>

#include <future>

#include "context_fixture.h"
#include "memories/auto_save.h"
#include "memories/memory_store.h"

namespace {

using namespace std::chrono_literals;
using context_test::ContextDb;
using context_test::kCompletions;
using fakes::ScriptedResponse;

// Runs the real memory save against the fixture's database and fake provider, then reads the
// stored document back. A save answers 1 when a document was written and 0 when none was. Tests
// that use value_or(-1) therefore see a failed save as a third value, which neither expected
// result can match.
class Memory : public ContextDb {
 protected:
  Result<int64_t> save(const std::string& session_id) {
    return memories::auto_save_memory_doc(db.state(), session_id, {5s, 20s});
  }

  // Takes the database lock only for this read. The connection is a local, so it is gone before
  // the test goes on to its next save.
  std::string doc(const std::string& agent_id) {
    auto conn = db.state().db.lock();
    return workflow::context::load_agent_memory_doc(*conn.value(), agent_id);
  }

  // A plain insert, used at most once per agent in these tests.
  void store(const std::string& agent_id, const std::string& content) {
    db.exec("INSERT INTO agent_memory_docs (agent_id, content, updated_at) VALUES (?1, ?2, 1)", agent_id, content);
  }
};

// Of 35 messages created at 100 to 134, only m15 to m34 may reach the model.
TEST_F(Memory, ASaveSendsTheRecentConversationAndStoresTheTrimmedDocument) {
  for (int i = 0; i < 35; ++i) {
    db.add_message(session, i % 2 == 0 ? "user" : "assistant", "m" + std::to_string(i), 100 + i);
  }
  // Created at 500, this is the newest message of the session. If it took one of the twenty
  // places, the transcript would start at m16 instead of m15.
  db.add_message(session, "system", "hidden", 500);
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("\n\n## Background\n- Writes C++\n\n"));

  auto saved = save(session);

  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved.value(), 1);
  EXPECT_EQ(doc(agent), "## Background\n- Writes C++");
  EXPECT_GT(db.count("SELECT updated_at FROM agent_memory_docs WHERE agent_id = ?1", agent), 1);

  auto sent = fake.requests_to("POST", kCompletions);
  ASSERT_EQ(sent.size(), 1u);
  // The fixture stored the key as " sk-ctx " and the base URL with two trailing slashes. The exact
  // header and the request found under the plain path show that both are normalised before
  // sending.
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-ctx");
  json body = sent[0].json_body();
  EXPECT_EQ(body["model"], "ctx-model");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 2000);
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().find("You are a memory management assistant."), 0u);
  std::string transcript;
  // Rebuilds the expected text: odd numbers are the assistant's, so it opens with "Assistant:
  // m15". The blank line goes between entries only, with none after m34.
  for (int i = 15; i < 35; ++i) {
    if (i > 15) transcript += "\n\n";
    transcript += std::string(i % 2 == 0 ? "User: m" : "Assistant: m") + std::to_string(i);
  }
  EXPECT_EQ(body["messages"][1]["content"],
            "Current memory document:\n(No existing records. Create one from the conversation.)\n\n"
            "Latest conversation:\n" + transcript)
      << "the newest 20, oldest first, system messages left out";

  testdb::Commands commands(db);
  auto shown = commands.call("get_agent_memory", {{"agentId", agent}});
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(shown.value(), "## Background\n- Writes C++");
  // An agent with no stored document is a successful answer with an empty string, so the caller
  // can tell it from a failed read.
  auto none = commands.call("get_agent_memory", {{"agentId", "agent_without_doc"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value(), "");
}

TEST_F(Memory, TheCurrentDocumentAndLabelsFollowTheLanguage) {
  db.set_language("zh-CN");
  store(agent, "## 偏好\n- 简洁");
  db.add_message(session, "user", "你好", 1);
  db.add_message(session, "assistant", "在", 2);
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("## 偏好\n- 简洁\n- 中文"));

  ASSERT_EQ(save(session).value_or(-1), 1);
  json body = fake.requests_to("POST", kCompletions)[0].json_body();
  // The comparison is exact down to punctuation: the two headings end in a full-width colon, while
  // the role labels keep an ASCII colon and a space.
  EXPECT_EQ(body["messages"][1]["content"], "当前记忆文档：\n## 偏好\n- 简洁\n\n最新对话：\n用户: 你好\n\n助手: 在");
  EXPECT_EQ(doc(agent), "## 偏好\n- 简洁\n- 中文");
}

// Each row starts with the document "kept" and must end with it. A save that yields no document is
// still a success with value 0, not an error.
TEST_F(Memory, NothingIsWrittenWhenMemoryIsOffOrTheModelGivesNoDocument) {
  struct Case {
    const char* name;
    bool memory_on;
    std::optional<ScriptedResponse> answer;  // none: no model configured
    size_t requests;
  };
  // The first two rows must stop before any request is sent. The other four send exactly one, so a
  // 500 or an unusable body is not retried.
  const std::vector<Case> cases{
      {"memory capability off", false, ScriptedResponse::chat_completion("never"), 0},
      {"no model configured", true, std::nullopt, 0},
      {"status 500", true, ScriptedResponse::text(500, "overloaded"), 1},
      {"blank content", true, ScriptedResponse::chat_completion("  \n "), 1},
      {"no content", true,
       ScriptedResponse::json_answer(200, {{"choices", json::array({{{"message", json::object()}}})}}), 1},
      {"not JSON", true, ScriptedResponse::text(200, "oops"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string owner = db.add_agent("A", context_test::caps_with(true, c.memory_on));
    std::string s = db.add_session(owner);
    db.add_message(s, "user", "remember me", 1);
    store(owner, "kept");
    // A new provider for each row starts the request count at zero.
    fakes::FakeProvider provider;
    if (c.answer) provider.on("POST", kCompletions, *c.answer);
    // A model name of one space counts as no model configured, although the URL and key are filled
    // in.
    use_provider(provider.base_url(), "k", c.answer ? "m" : " ");

    auto saved = save(s);

    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), 0);
    EXPECT_EQ(provider.requests().size(), c.requests);
    EXPECT_EQ(doc(owner), "kept");
  }
}

// Without dialogue the result depends only on the stored document: 0 when there is none, 1 when
// there is one to write back. The scripted "never" would replace the text if the model were asked,
// and the last check covers both saves.
TEST_F(Memory, AConversationWithoutDialogueAsksNothingAndKeepsOrRewritesTheDocument) {
  db.add_message(session, "system", "only system", 1);
  fake.on("POST", kCompletions, ScriptedResponse::chat_completion("never"));
  EXPECT_EQ(save(session).value_or(-1), 0) << "no document: nothing to keep";

  store(agent, "## Stays");
  EXPECT_EQ(save(session).value_or(-1), 1) << "the stored document is written back";
  EXPECT_EQ(doc(agent), "## Stays");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Memory, AnUnknownSessionOrAPoisonedLockFails) {
  auto unknown = save("session_unknown");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Query returned no rows");

  // Poisoning has to come last, because from here on taking the database lock fails with the error
  // checked below.
  db.state().db.poison();
  auto poisoned = save(session);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

TEST_F(Memory, TwoSavesForOneAgentAtOnceBothReachTheDocument) {
  // The fake appends the session's fact to the document it was sent, slowly
  // enough that two unserialised saves would both start from the empty one.
  std::string other = db.add_session(agent);
  db.add_message(session, "user", "fact-one", 1);
  db.add_message(other, "user", "fact-two", 1);
  // Takes the current document from between the first newline and the "Latest conversation"
  // heading, then the fact after the last "User: ", whose six characters are skipped. The first
  // save to arrive sends the placeholder in parentheses, which is cleared, and gets back "\n- "
  // plus its fact. The second must send that line along and get both back.
  fake.set_responder([](const fakes::RecordedRequest& request) -> std::optional<ScriptedResponse> {
    std::string user = request.json_body()["messages"][1]["content"];
    std::string current = user.substr(user.find('\n') + 1);
    current = current.substr(0, current.find("\n\nLatest conversation:"));
    if (current.front() == '(') current.clear();
    std::string fact = user.substr(user.rfind("User: ") + 6);
    auto answer = ScriptedResponse::chat_completion(current + "\n- " + fact);
    answer.delay_before_head = 300ms;
    return answer;
  });

  // std::launch::async gives each save its own thread. Under the default policy a save could be
  // deferred until get(), so the two might never overlap and wait_for would not report ready.
  auto first = std::async(std::launch::async, [&] { return save(session); });
  auto second = std::async(std::launch::async, [&] { return save(other); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);

  EXPECT_EQ(first.get().value_or(-1), 1);
  EXPECT_EQ(second.get().value_or(-1), 1);
  // Either save may go first, so the checks look for both facts without fixing their order.
  std::string final_doc = doc(agent);
  EXPECT_NE(final_doc.find("- fact-one"), std::string::npos) << final_doc;
  EXPECT_NE(final_doc.find("- fact-two"), std::string::npos) << final_doc;
}

}  // namespace
