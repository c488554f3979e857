// A real database with one agent whose provider is the fake provider, an
// application handle around a recording shell, and writers for channel
// rows: what the channel runtime tests run messages through.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "channels/channel_commands.h"
#include "channels/message_input.h"
#include "channels/pipeline.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/text.h"
#include "sessions/session_db.h"
#include "startup/register_commands.h"

namespace channels_test {

using namespace std::chrono_literals;
using fakes::ScriptedResponse;

inline constexpr const char* kCompletions = "/v1/chat/completions";

/// An agent that needs no tools, memory, knowledge or compression, so the
/// only provider call of a turn is the reply itself.
inline constexpr const char* kPlainCaps =
    R"({"deepThinking":false,"knowledge":false,"memory":false,"safeSkills":false,"dangerousSkills":false,)"
    R"("network":false,"workspaceWrite":false,"shell":false,"contextCompression":false,"browser":false})";

inline std::string sse_piece(std::string_view content) {
  return R"({"choices":[{"index":0,"delta":{"content":)" + jsonx::dump(json(content)) + "}}]}";
}

class ChannelsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    db.state().http_client = client.take_value();
    db.exec("UPDATE model_providers SET base_url = ?1, api_key = ?2, model = ?3", fake.base_url() + "/", "sk-test",
            "fake-model");
    agent = db.add_agent("Helper", kPlainCaps);
    // The seeded agents are older: ours answers channels that name none.
    db.exec("UPDATE agents SET updated_at = ?2 WHERE id = ?1", agent, util::now_ms());
    app.manage(db.state_ptr());
  }

  /// The reply every completion request gets from now on.
  void reply_with(const std::string& text) {
    fake.on("POST", kCompletions, ScriptedResponse::sse({sse_piece(text), "[DONE]"}));
  }

  /// Saves a channel through the save command; answers its id.
  std::string save(const std::string& type, bool enabled, const json& config,
                   std::optional<std::string> default_agent = std::nullopt) {
    channels::commands::ChannelInput input{type, type, enabled, default_agent, false, jsonx::dump(config)};
    auto saved = channels::commands::save_channel(app, db.state(), input);
    EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error());
    return saved.ok() ? saved.value()["id"].get<std::string>() : std::string();
  }

  /// An enabled QQ channel (no credentials needed) without rate limits.
  std::string open_channel(json rules = json{{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}}) {
    return save("qq", true, json{{"rules", rules}});
  }

  channels::ChannelMessageInput message(const std::string& channel_id, const std::string& content,
                                        const std::string& conversation = "conv-1") {
    channels::ChannelMessageInput m;
    m.channelId = channel_id;
    m.externalConversationId = conversation;
    m.senderId = "user-1";
    m.senderName = "Ann";
    m.content = content;
    return m;
  }

  Result<channels::ChannelProcessResult> process(channels::ChannelMessageInput m) {
    return channels::runtime::process_inbound_message(app, db.state(), std::move(m), "Channel test failed");
  }

  /// Invokes a command through the real dispatcher and waits for its answer.
  Result<json> call(const std::string& name, const json& args) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    bool known = dispatcher.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); });
    if (!known) return fail("unknown command " + name);
    if (future.wait_for(30s) != std::future_status::ready) return fail("no answer from " + name);
    return future.get();
  }

  /// The channel_message_event payloads so far, as "direction:status".
  std::vector<std::string> event_outline() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("channel_message_event")) {
      out.push_back(e.payload["direction"].get<std::string>() + ":" + e.payload["status"].get<std::string>());
    }
    return out;
  }

  testdb::SessionDb db;
  fakes::FakeProvider fake;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  app::AppHandle app{shell};
  app::Dispatcher dispatcher{startup::build_command_table(), app};
  std::string agent;
};

}  // namespace channels_test
