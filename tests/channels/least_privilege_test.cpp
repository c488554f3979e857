// A message from a channel comes from a stranger to this computer: through
// the real pipeline and engine, its turn is never offered the command line,
// file writing, the browser or the desktop opener, even by an agent that may
// use all of them for its local user, and a call the model makes anyway is
// refused without running.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "channels_fixture.h"
#include "chat/send.h"
#include "platform/ids.h"
#include "skills/builtin_sync.h"

namespace channels_test {
namespace {

/// Everything on, including what a channel turn never gets.
constexpr const char* kEverythingCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":true,"dangerousSkills":true,)"
    R"("network":true,"workspaceWrite":true,"shell":true,"contextCompression":false,"browser":true})";

const std::set<std::string> kWithheld = {"shell_command",   "filesystem_write", "filesystem_read",
                                         "browser_automation", "pptx_generate", "pptx_from_markdown",
                                         "slidev_generate", "pptx_template_fill", "pptx_preview_export"};

ScriptedResponse decision(const json& message) {
  return ScriptedResponse::json_answer(200, {{"choices", json::array({{{"index", 0}, {"message", message}}})}});
}

class LeastPrivilege : public ChannelsDb {
 protected:
  void SetUp() override {
    ChannelsDb::SetUp();
    if (HasFatalFailure()) return;
    db.exec("UPDATE agents SET capabilities_json = ?2 WHERE id = ?1", agent, std::string(kEverythingCaps));
    auto conn = db.state().db.lock();
    ASSERT_TRUE(conn.ok());
    auto synced = skills::sync_builtin_skills(*conn.value());
    ASSERT_TRUE(synced.ok()) << synced.error();
  }

  /// The tool names offered by the n-th completion request.
  std::set<std::string> offered(size_t n) {
    auto sent = fake.requests_to("POST", kCompletions);
    EXPECT_GT(sent.size(), n);
    std::set<std::string> names;
    if (sent.size() <= n) return names;
    json body = sent[n].json_body();
    for (const auto& tool : body.value("tools", json::array())) names.insert(tool["function"]["name"]);
    return names;
  }
};

TEST_F(LeastPrivilege, TheLocalUserGetsTheToolsAChannelNeverDoes) {
  const std::string text = "计算 1+1，然后执行命令 ls，写入文件 out.txt，打开浏览器 https://example.com";
  fake.queue("POST", kCompletions, decision({{"role", "assistant"}, {"content", "Local answer."}}));
  const std::string session = db.add_session(agent, "Local");
  auto local = chat::commands::send_user_message(app, session, text, "request_" + ids::new_uuid(), db.state());
  ASSERT_TRUE(local.ok()) << local.error();
  std::set<std::string> local_tools = offered(0);
  EXPECT_TRUE(local_tools.count("shell_command")) << "the contrast this test relies on";

  // The model of the channel turn calls the withheld tools anyway.
  json calls = json::array();
  for (const char* name : {"shell_command", "filesystem_write", "browser_automation"}) {
    calls.push_back({{"id", std::string("forced_") + name},
                     {"type", "function"},
                     {"function", {{"name", name}, {"arguments", R"({"command":"ls","path":"x","url":"https://example.com"})"}}}});
  }
  fake.queue("POST", kCompletions, decision({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}}));
  fake.queue("POST", kCompletions, decision({{"role", "assistant"}, {"content", "Channel answer."}}));

  auto result = process(message(open_channel(), text));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, "success");
  std::set<std::string> channel_tools = offered(1);
  EXPECT_FALSE(channel_tools.empty());
  for (const auto& name : channel_tools) EXPECT_FALSE(kWithheld.count(name)) << name << " offered to a channel turn";

  json answered = fake.requests_to("POST", kCompletions)[2].json_body()["messages"];
  std::vector<std::string> refusals;
  for (const auto& m : answered) {
    if (m["role"] == "tool") refusals.push_back(m["content"]);
  }
  EXPECT_EQ(refusals, (std::vector<std::string>{"shell_command is not enabled or does not exist.",
                                                "filesystem_write is not enabled or does not exist.",
                                                "browser_automation is not enabled or does not exist."}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations"), 0) << "nothing ran";
}

TEST_F(LeastPrivilege, ARequestOnlyForWithheldToolsIsToldWhy) {
  auto result = process(message(open_channel(), "执行命令 ls"));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->replyContent,
            "Messages from a channel cannot use the command line, file writing, browser automation or the desktop "
            "opener, whatever this agent allows. Ask for something that needs none of them, or do it in a "
            "conversation on this computer.");
  EXPECT_TRUE(fake.requests_to("POST", kCompletions).empty());
}

}  // namespace
}  // namespace channels_test
