// A sent message answered end to end against the fake provider: the stored
// user message and reply, the events the page receives, the run steps, the
// workflow-run record and the token usage, for each way a reply can end.
#include <gtest/gtest.h>

#include "app/generation_registry.h"
#include "chat/regenerate.h"
#include "chat/send_attachments.h"
#include "engine_fixture.h"
#include "platform/clock.h"
#include "skills/startup_sync.h"

namespace engine_test {
namespace {

// The choices are empty, so this payload adds usage figures to a stream but no reply text.
const std::string kUsage = R"({"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":7,"total_tokens":18}})";

/// Ends a start-up wait the test began, also when the test fails early, so
/// no later test of the binary waits for a sync that never comes.
struct StartupWait {
  StartupWait() { skills::expect_startup_sync(); }
  // The sync runs on a handle of its own with a fresh shell, so ending the wait does not depend on
  // the fixture's app.
  ~StartupWait() { skills::run_startup_sync(app::AppHandle(std::make_shared<FakeShell>()), 0ms); }
};

class Generation : public EngineDb {
 protected:
  // The columns are spliced into the SQL, so a caller may pass an expression joined with ||. In
  // SQLite one NULL operand makes the whole joined text NULL, so a match also shows that none of
  // the named columns was NULL.
  std::string run_row(const std::string& columns) {
    return db.text("SELECT " + columns + " FROM agent_workflow_runs WHERE request_id = ?1", request_id).value_or("?");
  }
  int64_t usage_rows() { return db.count("SELECT COUNT(*) FROM token_usage WHERE request_id = ?1", request_id); }
};

TEST_F(Generation, PlainReplyIsStreamedStoredAndAccountedFor) {
  // The reply comes in two pieces so that the deltas can show each one passed on by itself, while
  // the stored message holds them joined.
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Hel"), piece("lo"), kUsage, "[DONE]"}));

  // The outer spaces are trimmed before the text is used: the stored message, the session title,
  // the run's input preview and the provider's request all hold "Hi there".
  auto run = send("  Hi there  ");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply, "Hello");
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);
  ASSERT_EQ(listed().size(), 2u);
  EXPECT_EQ(listed()[0].role, "user");
  EXPECT_EQ(listed()[0].content, "Hi there");
  EXPECT_EQ(listed()[1].role, "assistant");
  EXPECT_EQ(listed()[1].content, "Hello");
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", session), "Hi there");

  // The final delta "<done>" is followed by one more step delta whose phase is "done", so on a
  // successful reply the last event is not the one with done set to true.
  EXPECT_EQ(delta_outline(), (std::vector<std::string>{"[preparing]", "[model_request]", "[responding]", "Hel", "lo",
                                                       "<done>", "[done]"}));
  // The indexes follow the outline above: 1 is the model request step and 5 is the final delta,
  // after three steps and two pieces.
  const auto events = deltas();
  EXPECT_EQ(events[1]["status"], "Requesting model");
  EXPECT_EQ(events[1]["detail"], "No callable skills are enabled, so this turn will generate a reply directly.");
  EXPECT_EQ(events[5]["status"], "已完成");

  const std::string reply_id = listed()[1].id;
  // The stored steps are not the emitted ones: prepare_context and route_capabilities are recorded
  // without a delta, and the closing "done" phase is sent but not stored. Once the reply exists,
  // all five rows are linked to its id.
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"preparing:done", "prepare_context:done",
                                                      "route_capabilities:done", "model_request:done",
                                                      "responding:done"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND message_id = ?2", request_id,
                     reply_id),
            5);
  EXPECT_EQ(db.text("SELECT detail FROM message_run_steps WHERE request_id = ?1 AND phase = 'route_capabilities'",
                    request_id),
            R"({"enabledCallableSkills":0,"mode":"direct_answer","routedSkills":[]})");
  // The expected text ends in a bar because error_message is empty, not NULL, for a successful
  // run.
  EXPECT_EQ(run_row("status || '|' || kind || '|' || agent_id || '|' || input_preview || '|' || output_preview || "
                    "'|' || error_message"),
            "success|chat|" + agent + "|Hi there|Hello|");
  // The counts 11, 7 and 18 are the provider's own from kUsage, so the row is marked as not
  // estimated.
  EXPECT_EQ(db.text("SELECT message_id || '|' || prompt_tokens || '|' || completion_tokens || '|' || total_tokens "
                    "|| '|' || estimated FROM token_usage WHERE request_id = ?1",
                    request_id),
            reply_id + "|11|7|18|0");

  auto sent = completions();
  // With no callable skill there is no tool decision to ask for, so the turn costs a single
  // request and its body has no tools field. The key was configured with spaces around it and is
  // trimmed for the header.
  ASSERT_EQ(sent.size(), 1u);
  json body = sent[0].json_body();
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], (json{{"content", "Hi there"}, {"role", "user"}}));
}

// Without the provider's usage the prompt side is estimated from the
// session's characters, read once the reply is in (never before the
// request): the earlier messages and the one just sent, not the reply.
TEST_F(Generation, WithoutTheProvidersUsageThePromptCountsTheSessionsCharacters) {
  db.add_message(session, "user", "abcdefghij", 1);
  db.add_message(session, "assistant", "klmnopqrst", 2);
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Hel"), piece("lo"), "[DONE]"}));

  auto run = send("Hi there");

  // The new message is counted twice, once as the prompt and once as part of the session, because
  // it is already stored when the characters are read. 36 / 3.2 is 11.25 and 5 / 3.2 is about
  // 1.56; they become 12 and 2, so the prompt side is rounded up, not to the nearest.
  ASSERT_TRUE(run.ok()) << run.error();
  // Prompt: "Hi there" (8) and the session's 10 + 10 + 8 characters, 36 in
  // all, at 3.2 characters a token: 12. Reply: 5 characters, 2 tokens.
  EXPECT_EQ(db.text("SELECT prompt_tokens || '|' || completion_tokens || '|' || total_tokens || '|' || estimated "
                    "FROM token_usage WHERE request_id = ?1",
                    request_id),
            "12|2|14|1");
}

// A provider fault is not a failed Result: the call succeeds with the kind Failed, and the
// explanation is stored as the assistant's message. The run keeps the bare error, without the
// sentence put before it in the reply.
TEST_F(Generation, ProviderErrorBecomesTheStoredReplyAndFailsTheRun) {
  fake.on("POST", kCompletions, ScriptedResponse::text(500, "boom"));

  auto run = send("Hello?");

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string error = "HTTP 500 Internal Server Error: boom";
  const std::string reply =
      "Model call failed, but your message has been saved to the local database.\n\nError: " + error;
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(run->error, error);
  EXPECT_EQ(listed().back().content, reply);
  EXPECT_EQ(run_row("status || '|' || error_message"), "failed|" + error);
  EXPECT_EQ(usage_rows(), 0);
  auto events = deltas();
  // The size is unsigned, so this check must stop the test before size() - 2 could wrap round.
  // Here the final delta is the last event, with the error text just before it, marked as not
  // speakable.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["delta"], reply);
  EXPECT_EQ(events[events.size() - 2]["error"], error);
  EXPECT_EQ(events[events.size() - 2]["speakable"], false);
  EXPECT_EQ(events.back()["done"], true);
}

TEST_F(Generation, UnconfiguredModelAnswersThePlaceholderWithoutAsking) {
  // A key of blanks counts as missing, so the turn ends without a request to the provider. The
  // placeholder quotes the trimmed message, while the run's error names the configuration.
  db.exec("UPDATE model_providers SET api_key = '   '");

  auto run = send(" note this ");

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(listed().back().content,
            "I saved your message to local SQLite. After you configure Base URL, API Key, and model name, this will "
            "switch to real model replies.\n\nYou said: note this");
  EXPECT_EQ(run->error, "Model configuration is incomplete. Please configure the API key and model name first.");
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(run_row("status"), "failed");
}

TEST_F(Generation, CancellingMidReplyKeepsTheTextAndClosesTheRunAsCancelled) {
  auto held = ScriptedResponse::event_stream({"data: " + piece("Par") + "\n\n"});
  // The second chunk is held until release_stalls, so the reply cannot finish by itself and
  // "never" stays out of the text.
  held.chunks.push_back({"data: " + piece("never") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);

  auto pending = send_async("Tell me a story");
  // The cancel has to wait until "Par" has reached the page; earlier, there might be no text to
  // keep and the outcome would be a different one.
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) {
    auto outline = delta_outline();
    return std::find(outline.begin(), outline.end(), "Par") != outline.end();
  }));
  ASSERT_TRUE(chat::cancel_generation(request_id).ok());
  // The result is taken before the stall is released, which shows that a cancel ends a send whose
  // stream is silent.
  auto run = pending.get();
  fake.release_stalls();

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->kind, chat::OutcomeKind::Cancelled);
  EXPECT_EQ(listed().back().content, "Par");
  EXPECT_EQ(run->error, "Generation cancelled.");
  EXPECT_EQ(run_row("status || '|' || output_preview"), "cancelled|Par");
  EXPECT_EQ(usage_rows(), 0);
  EXPECT_FALSE(chat::stream::check_cancelled(request_id).value()) << "the finished request leaves the registry";
}

TEST_F(Generation, ModelTextIsCheckedBeforeItIsStored) {
  // The pieces are sent as separate payloads, so the check has to work on the joined reply.
  struct Case {
    std::vector<std::string> pieces;
    chat::OutcomeKind kind;
    std::string reply;
  };
  const std::string markup_error =
      "The model returned tool-call markup as plain text instead of producing a real executable tool call, so the app "
      "did not run any tool. Please retry the request, or enable the relevant skill and ask directly to use it.";
  // Both the plain and the escaped line-break tag become a newline. Blank text counts as empty and
  // fails. The stop notice ending in its full stop is taken as a cancelled reply and stored with
  // its outer spaces, while the same words without the full stop are an ordinary answer. Tool-call
  // markup fails the run and is replaced by an explanation.
  const Case cases[] = {
      {{"one<br/>two", "&lt;br&gt;three"}, chat::OutcomeKind::Success, "one\ntwo\nthree"},
      {{"  ", "\n"}, chat::OutcomeKind::Failed, "The model returned empty content."},
      {{" 已停止生成。 "}, chat::OutcomeKind::Cancelled, " 已停止生成。 "},
      {{"已停止生成"}, chat::OutcomeKind::Success, "已停止生成"},
      {{"<tool_call>{\"name\":\"x\"}</tool_call>"}, chat::OutcomeKind::Failed,
       "Model call failed, but your message has been saved to the local database.\n\nError: " + markup_error},
  };
  for (const auto& c : cases) {
    // Each case needs a new id, because a second run under a used one is refused.
    request_id = "request_" + ids::new_uuid();
    std::vector<std::string> payloads;
    for (const auto& p : c.pieces) payloads.push_back(piece(p));
    payloads.push_back("[DONE]");
    fake.on("POST", kCompletions, ScriptedResponse::sse(payloads));
    auto run = send("Say something");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->kind, c.kind) << c.reply;
    EXPECT_EQ(listed().back().content, c.reply);
  }
  // The markup does not reach the stored reply but is kept word for word in the step's detail. The
  // count covers the whole table, so it also shows that the other four cases recorded no such
  // step.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE phase = 'model_returned_unexecuted_tool_markup' "
                     "AND status = 'error' AND detail = '<tool_call>{\"name\":\"x\"}</tool_call>'"),
            1);
}

TEST_F(Generation, MissingCapabilityIsExplainedWithoutAskingTheModel) {
  // Network access stays on while safe skills are off, so the explanation has to name the skills
  // as the cause.
  db.exec("UPDATE agents SET capabilities_json = ?1 WHERE id = ?2",
          std::string(R"({"safeSkills":false,"network":true,"contextCompression":false,"memory":false,)"
                      R"("knowledge":false})"),
          agent);

  auto run = send("帮我搜索 rust 教程");

  ASSERT_TRUE(run.ok()) << run.error();
  // The explanation counts as a successful reply although the steps are marked as errors. It
  // reaches the page as one delta after the error step; capability_missing is stored without a
  // delta of its own.
  EXPECT_EQ(run->kind, chat::OutcomeKind::Success);
  EXPECT_TRUE(run->reply.starts_with("This request needs web search, but Safe skills are disabled")) << run->reply;
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(delta_outline(), (std::vector<std::string>{"[preparing]", "[error]", run->reply, "<done>"}));
  EXPECT_EQ(stored_steps(), (std::vector<std::string>{"preparing:done", "prepare_context:done", "error:error",
                                                      "capability_missing:error"}));
}

// Blank text is turned away by a check of its own, while an unknown session is caught by the
// foreign key when the message is inserted. Both happen before the first delta, so the page sees
// no started turn.
TEST_F(Generation, RefusedSendsStoreNothing) {
  EXPECT_EQ(send(" \n\t ").error(), "Message cannot be empty.");
  // send reads the session member, so the real id is kept aside for the count below, which covers
  // both sessions.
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

  // The request id is unchanged on purpose. The user message is stored before the unique
  // constraint refuses the second run, so two questions remain with one reply.
  auto second = send("two");

  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().find("UNIQUE"), std::string::npos) << second.error();
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user'", session), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'assistant'", session), 1);
}

TEST_F(Generation, RequestsOfOneSessionRunSideBySide) {
  // The first reply is held after its first piece; every other request of
  // the session is answered meanwhile, whatever entry point it came through.
  auto held = ScriptedResponse::event_stream({"data: " + piece("Working") + "\n\n"});
  held.chunks.push_back({"data: " + piece(" on it") + "\n\n[DONE]\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);
  auto first = send_async("first question");
  // The script for the path is replaced next, so the first request must have arrived by then;
  // otherwise it could get the quick answer meant for the others.
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Meanwhile"), "[DONE]"}));

  request_id = "request_" + ids::new_uuid();
  auto second = send("second question");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->reply, "Meanwhile");
  request_id = "request_" + ids::new_uuid();
  auto with_files =
      chat::commands::send_message_with_attachments(app, db.state(), session, "with a file", {}, request_id, options);
  ASSERT_TRUE(with_files.ok()) << with_files.error();
  const int64_t channel_at = util::now_ms();
  // This entry point answers a message that is already stored, so the row is added first and its
  // id, text and time are passed on.
  const std::string channel_message = db.add_message(session, "user", "from a channel", channel_at);
  auto channel_turn = chat::commands::answer_user_message(app, db.state(), session,
                                                          {channel_message, "from a channel", channel_at},
                                                          "channel_request_" + ids::new_uuid(), options);
  ASSERT_TRUE(channel_turn.ok()) << channel_turn.error();
  request_id = "request_" + ids::new_uuid();
  auto regenerated = chat::commands::regenerate_message(app, db.state(), session, request_id, options);
  ASSERT_TRUE(regenerated.ok()) << regenerated.error();
  EXPECT_EQ(regenerated->reply, "Meanwhile");

  fake.release_stalls();
  auto answered = first.get();
  ASSERT_TRUE(answered.ok()) << answered.error();
  // The text received before the hold and after it is joined into one reply, untouched by the four
  // turns answered in between.
  EXPECT_EQ(answered->reply, "Working on it");
  // Every run closed; the held reply joins the session after the others.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM agent_workflow_runs WHERE status = 'success'"), 5);
  EXPECT_EQ(answered->reply_message.content, "Working on it");
  // Five runs but four user messages: two plain sends, one with attachments and the channel's row,
  // while regenerating adds none.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1 AND role = 'user'", session), 4);
}

TEST_F(Generation, TheReplyStaysWhenWhatFollowsItFails) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Kept"), kUsage, "[DONE]"}));
  // The trigger makes the usage insert fail, a step that comes after the reply has been stored.
  db.exec("CREATE TRIGGER refuse_usage BEFORE INSERT ON token_usage BEGIN SELECT RAISE(ABORT, 'usage refused'); END");

  auto run = send("keep my answer");

  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error(), "usage refused");
  EXPECT_EQ(db.text("SELECT content FROM messages WHERE session_id = ?1 AND role = 'assistant'", session), "Kept");
  // The session's updated_at equals the reply's created_at, so the update of the session was kept
  // together with the reply.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE id = ?1 AND updated_at = (SELECT created_at FROM messages "
                     "WHERE session_id = ?1 AND role = 'assistant')",
                     session),
            1);
  EXPECT_EQ(usage_rows(), 0);
  EXPECT_EQ(run_row("status || '|' || error_message"), "failed|usage refused")
      << "the run is closed, not left running";
  // The links went with the failed part, so no step claims the reply.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_run_steps WHERE request_id = ?1 AND message_id IS NOT NULL",
                     request_id),
            0);
}

TEST_F(Generation, ARequestWaitsForTheSkillCatalogueAtStart) {
  // Right after start the catalogue has no built-in skill yet: answering then
  // would tell the user web fetch is disabled.
  app.manage(db.state_ptr());
  // The queued decision answers the first request, and the script set below serves the streamed
  // reply that follows it.
  fake.queue("POST", kCompletions, text_decision("Read."));
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("The page says hello."), "[DONE]"}));
  StartupWait starting;
  // The limit is far longer than the test needs, so it is the sync below that ends the wait and
  // not the timeout.
  options.catalogue_wait = 20s;
  auto pending = send_async("请读取这个网页 https://example.org/a");
  // A first delta shows that the send has begun; without it, the missing answer and the empty
  // request list below could just mean a thread that had not started.
  ASSERT_TRUE(shell->wait_until([&](const FakeShell&) { return !deltas().empty(); }));
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  EXPECT_TRUE(fake.requests().empty());

  // The sync runs on the fixture's app, which manages the same state the send uses, so the waiting
  // request finds the built-in skills.
  skills::run_startup_sync(app, 0ms);
  auto run = pending.get();

  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->reply.find("web_fetch skill is disabled"), std::string::npos) << run->reply;
  auto sent = completions();
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> tools;
  const json body = sent[0].json_body();
  for (const auto& tool : body["tools"]) tools.push_back(tool["function"]["name"]);
  // The tool being offered in the first request proves that the catalogue was read after the sync,
  // not before the wait.
  EXPECT_NE(std::find(tools.begin(), tools.end(), "web_fetch"), tools.end());
}

TEST_F(Generation, ACatalogueThatStaysUnsyncedIsAnsweredAsStillStarting) {
  // The optional lets the test end the wait right after the send, while its destructor still does
  // so if the test stops earlier.
  std::optional<StartupWait> starting(std::in_place);
  // No sync comes during the send, so this short limit runs out and the turn is answered without
  // the model.
  options.catalogue_wait = 100ms;

  auto run = send("hello");
  starting.reset();

  ASSERT_TRUE(run.ok()) << run.error();
  const std::string still_starting =
      "The program is still starting and its skills are not ready yet. Please try again in a moment.";
  // The notice is stored as it stands, without the "Model call failed" sentence that a provider
  // error gets, and the page still receives a final delta.
  EXPECT_EQ(run->kind, chat::OutcomeKind::Failed);
  EXPECT_EQ(listed().back().content, still_starting);
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(delta_outline().back(), "<done>");
}

}  // namespace
}  // namespace engine_test
