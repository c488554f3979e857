// A sent message answered end to end against the fake provider: the stored
// user message and reply, the events the page receives, the run steps, the
// workflow-run record and the token usage, for each way a reply can end.
#include <gtest/gtest.h>

#include "app/generation_registry.h"
#include "engine_fixture.h"

namespace engine_test {
namespace {

const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

class Generation : public EngineDb {
 protected:
  std::string run_row(const std::string& columns) {
    return db.text("SELECT " + columns + " FROM agent_workflow_runs WHERE request_id = ?1", request_id).value_or("?");
  }
  int64_t usage_rows() { return db.count("SELECT COUNT(*) FROM token_usage WHERE request_id = ?1", request_id); }
};

TEST_F(Generation, PlainReplyIsStreamedStoredAndAccountedFor) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Hel"), piece("lo"), kUsage, "[DONE]"}));

  auto run = send("  Hi there  ");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "Hello");
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);
  ASSERT_EQ(run->messages.size(), 2u);
  EXPECT_EQ(run->messages[0].role, "user");
  EXPECT_EQ(run->messages[0].content, "Hi there");
  EXPECT_EQ(run->messages[1].role, "assistant");
  EXPECT_EQ(run->messages[1].content, "Hello");
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", session), "Hi there");

  EXPECT_EQ(delta_outline(), (std::vector<std::string>{"[preparing]", "[model_request]", "[responding]", "Hel", "lo",
                                                       "<done>", "[done]"}));
  const auto events = deltas();
  EXPECT_EQ(events[1]["status"], "Requesting model");
  EXPECT_EQ(events[1]["detail"], "No callable skills are enabled, so this turn will generate a reply directly.");
  EXPECT_EQ(events[5]["status"], "已完成");

  const std::string& reply_id = run->messages[1].id;
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"preparing:done", "prepare_context:done",
                                                      "route_capabilities:done", "model_request:done",
                                                      "responding:done"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND message_id = ?2", request_id,
                     reply_id),
            5);
  EXPECT_EQ(db.text("SELECT detail FROM message_run_steps WHERE request_id = ?1 AND phase = 'route_capabilities'",
                    request_id),
            R"({"enabledCallableSkills":0,"mode":"direct_answer","routedSkills":[]})");
  EXPECT_EQ(run_row("status || '|' || kind || '|' || agent_id || '|' || input_preview || '|' || output_preview || "
                    "'|' || error_message"),
            "success|chat|" + agent + "|Hi there|Hello|");
  EXPECT_EQ(db.text("SELECT message_id || '|' || prompt_tokens || '|' || completion_tokens || '|' || total_tokens "
                    "|| '|' || estimated FROM token_usage WHERE request_id = ?1",
                    request_id),
            reply_id + "|11|7|18|0");

  auto sent = completions();
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], (json{{"content", "Hi there"}, {"role", "user"}}));
}

TEST_F(Generation, ProviderErrorBecomesTheStoredReplyAndFailsTheRun) {
  fake.on("POST", kCompletions, ScriptedResponse::text(500, "boom"));

  auto run = send("Hello?");

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string error = "HTTP 500 Internal Server Error: boom";
  const std::string reply =
      "Model call failed, but your message has been saved to the local database.\n\nError: " + error;
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(run->error, error);
  EXPECT_EQ(run->messages.back().content, reply);
  EXPECT_EQ(run_row("status || '|' || error_message"), "failed|" + error);
  EXPECT_EQ(usage_rows(), 0);
  auto events = deltas();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["delta"], reply);
  EXPECT_EQ(events[events.size() - 2]["error"], error);
  EXPECT_EQ(events[events.size() - 2]["speakable"], false);
  EXPECT_EQ(events.back()["done"], true);
}

TEST_F(Generation, UnconfiguredModelAnswersThePlaceholderWithoutAsking) {
  db.exec("UPDATE model_providers SET api_key = '   '");

  auto run = send(" note this ");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(run->messages.back().content,
            "I saved your message to local SQLite. After you configure Base URL, API Key, and model name, this will "
            "switch to real model replies.\n\nYou said: note this");
  EXPECT_EQ(run->error, "Model configuration is incomplete. Please configure the API key and model name first.");
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(run_row("status"), "failed");
}

TEST_F(Generation, CancellingMidReplyKeepsTheTextAndClosesTheRunAsCancelled) {
  auto held = ScriptedResponse::event_stream({"data: " + piece("Par") + "\n\n"});
  held.chunks.push_back({"data: " + piece("never") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);

  auto pending = send_async("Tell me a story");
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) {
    auto outline = delta_outline();
    return std::find(outline.begin(), outline.end(), "Par") != outline.end();
  }));
  ASSERT_TRUE(chat::cancel_generation(request_id).ok());
  auto run = pending.get();
  fake.release_stalls();

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->kind, chat::OutcomeKind::Cancelled);
  EXPECT_EQ(run->messages.back().content, "Par");
  EXPECT_EQ(run->error, "Generation cancelled.");
  EXPECT_EQ(run_row("status || '|' || output_preview"), "cancelled|Par");
  EXPECT_EQ(usage_rows(), 0);
  EXPECT_FALSE(chat::stream::check_cancelled(request_id).value()) << "the finished request leaves the registry";
}

TEST_F(Generation, ModelTextIsCheckedBeforeItIsStored) {
  struct Case {
    std::vector<std::string> pieces;
    chat::OutcomeKind kind;
    std::string reply;
  };
  const std::string markup_error =
      "The model returned tool-call markup as plain text instead of producing a real executable tool call, so the app "
      "did not run any tool. Please retry the request, or enable the relevant skill and ask directly to use it.";
  const Case cases[] = {
      {{"one<br/>two", "&lt;br&gt;three"}, chat::OutcomeKind::Success, "one\ntwo\nthree"},
      {{"  ", "\n"}, chat::OutcomeKind::Failed, "The model returned empty content."},
      {{" 已停止生成。 "}, chat::OutcomeKind::Cancelled, " 已停止生成。 "},
      {{"已停止生成"}, chat::OutcomeKind::Success, "已停止生成"},
      {{"<tool_call>{\"name\":\"x\"}</tool_call>"}, chat::OutcomeKind::Failed,
       "Model call failed, but your message has been saved to the local database.\n\nError: " + markup_error},
  };
  for (const auto& c : cases) {
    request_id = "request_" + ids::new_uuid();
    std::vector<std::string> payloads;
    for (const auto& p : c.pieces) payloads.push_back(piece(p));
    payloads.push_back("[DONE]");
    fake.on("POST", kCompletions, ScriptedResponse::sse(payloads));
    auto run = send("Say something");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->kind, c.kind) << c.reply;
    EXPECT_EQ(run->messages.back().content, c.reply);
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE phase = 'model_returned_unexecuted_tool_markup' "
                     "AND status = 'error' AND detail = '<tool_call>{\"name\":\"x\"}</tool_call>'"),
            1);
}

TEST_F(Generation, MissingCapabilityIsExplainedWithoutAskingTheModel) {
  db.exec("UPDATE agents SET capabilities_json = ?1 WHERE id = ?2",
          std::string(R"({"safeSkills":false,"network":true,"contextCompression":false,"memory":false,)"
                      R"("knowledge":false})"),
          agent);

  auto run = send("帮我搜索 rust 教程");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);
  EXPECT_TRUE(run->reply.starts_with("This request needs web search, but Safe skills are disabled")) << run->reply;
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(delta_outline(), (std::vector<std::string>{"[preparing]", "[error]", run->reply, "<done>"}));
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"preparing:done", "prepare_context:done", "error:error",
                                                      "capability_missing:error"}));
}

TEST_F(Generation, RefusedSendsStoreNothing) {
  EXPECT_EQ(send(" \n\t ").error(), "Message cannot be empty.");
  const std::string known = session;
  session = "session_missing";
  auto unknown = send("hello");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find("FOREIGN KEY"), std::string::npos) << unknown.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id IN (?1, ?2)", known, session), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM agent_workflow_runs"), 0);
  EXPECT_TRUE(deltas().empty());
}

TEST_F(Generation, ReusedRequestIdFailsBeforeAnyReplyIsStored) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("First"), "[DONE]"}));
  ASSERT_TRUE(send("one").ok());

  auto second = send("two");

  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("UNIQUE"), std::string::npos) << second.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user'", session), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'assistant'", session), 1);
}

}  // namespace
}  // namespace engine_test
