// The engine's commands through the real dispatcher: argument names, the
// answer the page receives, and the cancel command reaching a running send.
#include <gtest/gtest.h>

#include <future>

#include "app/dispatcher.h"
#include "engine_fixture.h"
#include "startup/register_commands.h"

namespace engine_test {
namespace {

// Commands are called here by name with JSON arguments, over the table that start-up builds, so
// the parsing of arguments and the shape of the answer are tested together with the engine.
class EngineCommands : public EngineDb {
 protected:
  // A direct send takes the state as an argument, but a command gets just a name and JSON, so the
  // app has to manage the state before the first call.
  void SetUp() override {
    EngineDb::SetUp();
    app.manage(db.state_ptr());
  }

  /// Invokes a command and waits for its answer (async commands answer from
  /// a runtime thread).
  Result<json> call(const std::string& name, const json& args) {
    // The callback holds its own share of the promise, so an answer that arrives after the 30 s
    // wait was given up still finds a live promise to fill.
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    bool known = dispatcher.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (future.wait_for(30s) != std::future_status::ready) return fail("no answer from " + name);
    return future.get();
  }

  app::Dispatcher dispatcher{startup::build_command_table(), app};
};

TEST_F(EngineCommands, SendAndRegenerateAnswerWhatTheirTurnChanged) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Hi!"), "[DONE]"}));

  auto sent = call("send_message", {{"sessionId", session}, {"content", " hello "}, {"requestId", request_id}});

  ASSERT_TRUE(sent.ok()) << sent.error();
  // The answer holds this turn alone: the trimmed user message, then the reply. Nothing was
  // replaced, so replacedId is null.
  const json& turn = (*sent)["messages"];
  ASSERT_EQ(turn.size(), 2u);
  EXPECT_EQ(turn[0]["content"], "hello");
  EXPECT_EQ(turn[1]["role"], "assistant");
  EXPECT_EQ(turn[1]["content"], "Hi!");
  EXPECT_FALSE(turn[1]["runSteps"].empty());
  EXPECT_TRUE((*sent)["replacedId"].is_null());
  EXPECT_EQ((*sent)["userMessages"], 1);

  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Hi again!"), "[DONE]"}));
  auto again = call("regenerate_message", {{"sessionId", session}, {"requestId", "request_" + ids::new_uuid()}});
  ASSERT_TRUE(again.ok()) << again.error();
  ASSERT_EQ((*again)["messages"].size(), 1u);
  EXPECT_EQ((*again)["messages"][0]["content"], "Hi again!");
  // Regenerating adds no user message, so the count stays 1; the answer carries the new reply and
  // the id of the one it replaced.
  EXPECT_EQ((*again)["replacedId"], turn[1]["id"]);
  EXPECT_EQ((*again)["userMessages"], 1);

  // A number as content is refused, not turned into the text "5".
  EXPECT_FALSE(call("send_message", {{"sessionId", session}, {"content", 5}, {"requestId", "r"}}).ok());
}

TEST_F(EngineCommands, SendWithAttachmentsReadsTheIdListAndLinksTheDraft) {
  fake.on("POST", kCompletions, ScriptedResponse::sse({piece("Read it."), "[DONE]"}));
  // The draft starts without a message_id; the send fills it in, which the count below checks.
  const std::string draft = ids::new_prefixed_id("attachment");
  db.exec("INSERT INTO message_attachments (id, session_id, file_name, size_bytes, text_content, status, created_at) "
          "VALUES (?1, ?2, 'a.txt', 3, 'abc', 'parsed', 1)",
          draft, session);

  auto sent = call("send_message_with_attachments",
                   {{"sessionId", session}, {"content", "see"}, {"attachmentIds", {draft}}, {"requestId", request_id}});

  ASSERT_TRUE(sent.ok()) << sent.error();
  ASSERT_EQ((*sent)["messages"].size(), 2u);
  EXPECT_EQ((*sent)["messages"][0]["attachments"].size(), 1u);
  EXPECT_EQ((*sent)["messages"][1]["content"], "Read it.");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM message_attachments WHERE message_id IS NOT NULL"), 1);
  // A bare string is not accepted as a list of one id.
  EXPECT_FALSE(call("send_message_with_attachments",
                    {{"sessionId", session}, {"content", "x"}, {"attachmentIds", "a"}, {"requestId", "r2"}})
                   .ok());
}

TEST_F(EngineCommands, CancelCommandStopsARunningSend) {
  auto held = ScriptedResponse::event_stream({});
  held.chunks.push_back({"data: " + piece("never") + "\n\n", 0ms, true});
  fake.on("POST", kCompletions, held);

  auto pending = std::async(std::launch::async, [&] {
    return call("send_message", {{"sessionId", session}, {"content", "wait"}, {"requestId", request_id}});
  });
  // Waiting for the request makes sure that the cancel meets a send already running at the
  // provider.
  ASSERT_TRUE(fake.wait_for_requests(1, 10s));
  ASSERT_TRUE(call("cancel_generation", {{"requestId", request_id}}).ok());
  // The answer is collected while the stream is still held, so the cancel ended the send. No text
  // had arrived, hence the notice as the reply.
  auto answer = pending.get();
  fake.release_stalls();

  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["messages"].back()["content"], "Generation cancelled.");
}

}  // namespace
}  // namespace engine_test
