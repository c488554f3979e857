// Many callbacks of several channels at once through the real webhook
// server, the real adapters and the real pipeline (an agent answering from
// the fake provider), while idle connections stay open: every message is
// taken and answered, and each conversation's messages are stored in the
// order its platform sent them. (Figures: bench/webhook_load.cpp.)
#include <gtest/gtest.h>

#include <thread>

#include "channels/channel_server.h"
#include "channels/platform_endpoints.h"
#include "channels_fixture.h"
#include "platform/env.h"
#include "support/webhook_load.h"

namespace channels_test {
namespace {

class WebhookLoad : public ChannelsDb {
 protected:
  void SetUp() override {
    ChannelsDb::SetUp();
    env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, platform.origin() + "/open-apis");
    env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, platform.origin());
    platform.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
    platform.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
      if (r.path.rfind("/open-apis/im/v1/messages/", 0) == 0) return ScriptedResponse::json_answer(200, {{"code", 0}});
      return std::nullopt;
    });
    platform.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));
    reply_with("noted");
    const json open_rules = {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}};
    channels.feishu_token = "vt";
    channels.salesmartly_secret = "sec";
    channels.feishu_id = put("feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}}, open_rules);
    channels.salesmartly_id = put("salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}}, open_rules);
    channels.wechat_id = put("wechat_personal", json::object(), open_rules);

    channel_server::Options options;
    options.port = 0;
    auto bound = channel_server::Server::bind(app, options);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server = bound.take_value();
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
    env::clear_testing_overrides();
  }

  // Written straight into the table: saving through the command would start
  // the platform's worker.
  std::string put(const std::string& type, const json& credentials, const json& rules) {
    const std::string id = "ch_" + type;
    db.exec("INSERT INTO channels (id, channel_type, name, enabled, status, config_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?2, 1, 'idle', ?3, 1, 1)",
            id, type, jsonx::dump(json{{"credentials", credentials}, {"rules", rules}}));
    return id;
  }

  fakes::FakeProvider platform;
  webhook_load::Channels channels;
  std::unique_ptr<channel_server::Server> server;
  std::thread serving;
};

TEST_F(WebhookLoad, EveryMessageIsTakenAndEachConversationKeepsItsOrder) {
  const webhook_load::Plan plan{4, 6, 32};
  auto outcome = webhook_load::run(server->port(), channels, plan);
  const size_t total = 3 * plan.conversations_per_channel * plan.messages_per_conversation;
  EXPECT_EQ(outcome.sent, total);
  EXPECT_EQ(outcome.answered, total);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  ASSERT_TRUE(webhook_load::wait_until_answered(db.state(), total, std::chrono::seconds(180)));

  const std::vector<std::pair<std::string, std::string>> under_load = {
      {channels.feishu_id, "feishu"}, {channels.salesmartly_id, "salesmartly"}, {channels.wechat_id, "wechat"}};
  for (const auto& [channel_id, channel] : under_load) {
    for (size_t c = 0; c < plan.conversations_per_channel; ++c) {
      std::vector<std::string> expected_ids;
      std::vector<std::string> expected_texts;
      for (size_t m = 0; m < plan.messages_per_conversation; ++m) {
        expected_ids.push_back(webhook_load::message_id(channel, c, m));
        expected_texts.push_back("message " + expected_ids.back());
      }
      auto stored = webhook_load::stored_conversation(db.state(), channel_id, channel, c);
      EXPECT_EQ(stored.inbound, expected_ids) << channel << " conversation " << c;
      EXPECT_EQ(stored.session_texts, expected_texts) << channel << " conversation " << c;
    }
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound' AND status <> 'success'"), 0);
}

}  // namespace
}  // namespace channels_test
