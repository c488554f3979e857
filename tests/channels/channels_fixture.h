// The shared application state (support::CommandStateTest) over every
// command, with one agent whose provider is the fake provider, and helpers
// for channel rows and messages: what the channel runtime tests run messages
// through.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channel_commands.h"
#include "channels/message_input.h"
#include "channels/pipeline.h"
#include "fakes/fake_provider.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "startup/register_commands.h"
#include "support/command_state_test.h"
#include "support/state_rows.h"

namespace channels_test {

using namespace std::chrono_literals;
using fakes::ScriptedResponse;
using support::kCompletions;
using support::sse_piece;

inline constexpr const char* kPlainCaps = support::kReplyOnlyCaps;

class ChannelsDb : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { startup::register_all_commands(table); }

  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    db.set_language("en");
    db.point_providers_at(fake.base_url());
    agent = db.add_agent("Helper", kPlainCaps);
    // The seeded agents are older: ours answers channels that name none.
    db.exec("UPDATE agents SET updated_at = ?2 WHERE id = ?1", agent, util::now_ms());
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

  /// A message taken in as an adapter takes it, with its outcome to come
  /// when its turn ends (only for an intake that queued it).
  struct Taken {
    channels::runtime::Intake intake;
    std::future<Result<channels::ChannelProcessResult>> outcome;
  };
  Taken take_in(channels::ChannelMessageInput m) {
    auto promise = std::make_shared<std::promise<Result<channels::ChannelProcessResult>>>();
    Taken taken;
    taken.outcome = promise->get_future();
    taken.intake = channels::runtime::take_in(
        app, db.state(), std::move(m), "Channel test failed", {},
        [promise](const Result<channels::ChannelProcessResult>& outcome) { promise->set_value(outcome); });
    return taken;
  }

  /// Invokes a command through the real dispatcher and waits for its answer.
  Result<json> call(const std::string& name, const json& args) { return invoke(name, args); }

  /// The channel_message_event payloads so far, as "direction:status".
  std::vector<std::string> event_outline() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("channel_message_event")) {
      out.push_back(e.payload["direction"].get<std::string>() + ":" + e.payload["status"].get<std::string>());
    }
    return out;
  }

  support::StateRows db{state_, data_dir()};
  fakes::FakeProvider fake;
  std::shared_ptr<FakeShell>& shell = shell_;
  app::AppHandle& app = *app_;
  std::string agent;
};

}  // namespace channels_test
