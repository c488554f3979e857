// Async commands called through the window's lanes start once the ordered
// commands called before them are done: a page that saves and then sends,
// without waiting for the save, sends what it saved.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_fixture.h"
#include "support/window_lanes.h"

namespace {

using namespace std::chrono_literals;

class SaveThenSend : public engine_test::EngineDb {};

TEST_F(SaveThenSend, ASendCalledAfterAnAgentSaveUsesTheSavedPrompt) {
  fake.on("POST", engine_test::kCompletions, fakes::ScriptedResponse::sse({engine_test::piece("Hi!"), "[DONE]"}));
  support::WindowLanes window(app);
  // The save waits in line, so a send that does not wait for it reads first.
  window.hold_in_line("update_agent");
  json input = {{"name", "Helper"},
                {"description", ""},
                {"systemPrompt", "Answer as the saved prompt says."},
                {"defaultModel", ""},
                {"capabilitiesJson", engine_test::kPlainCaps}};
  window.send("save", "update_agent", {{"agentId", agent}, {"input", input}});
  window.send("send", "send_message", {{"sessionId", session}, {"content", "hello"}, {"requestId", request_id}});
  // A send that does not wait for the save reaches the provider meanwhile.
  EXPECT_FALSE(fake.wait_for_requests(1, 2s)) << "the send went before the save called ahead of it";
  window.let_go();

  auto saved = window.answer("save");
  ASSERT_TRUE(saved.ok()) << saved.error();
  auto sent = window.answer("send");
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto requests = completions();
  ASSERT_FALSE(requests.empty());
  const json body = requests.front().json_body();
  ASSERT_TRUE(body.contains("messages")) << requests.front().body;
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_NE(std::string(body["messages"][0]["content"]).find("Answer as the saved prompt says."), std::string::npos)
      << body["messages"][0]["content"];
}

}  // namespace
