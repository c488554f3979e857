// Many callbacks of several channels at once through the real webhook
// server, the real adapters and the real pipeline (an agent answering from
// the fake provider), while idle connections stay open: every message is
// taken and answered, and each conversation's messages are stored in the
// order its platform sent them. (Figures: bench/webhook_load.cpp.)
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "channels/channel_server.h"
#include "channels/turn_queue.h"
#include "channels_fixture.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/runtime.h"
#include "support/webhook_load.h"

namespace channels_test {
namespace {

class WebhookLoad : public ChannelsDb {
 protected:
  void SetUp() override {
    ChannelsDb::SetUp();
    webhook_load::answer_as_platforms(platform);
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

  std::string feishu_body(const std::string& conversation, const std::string& id, const std::string& text) const {
    return webhook_load::feishu_callback(channels.feishu_token, conversation, id, text);
  }
  std::string worker_header() const {
    return std::string(channel_server::kWorkerTokenHeader) + ": " + channel_server::worker_token() + "\r\n";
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

// The personal-WeChat worker's request waits for its reply, but not in the
// router: a small Feishu callback is answered while that reply is still
// being generated.
TEST_F(WebhookLoad, AFeishuCallbackIsAnsweredWhileAPersonalWechatReplyIsGenerated) {
  auto slow = ScriptedResponse::sse({sse_piece("thought it over"), "[DONE]"});
  slow.delay_before_head = 3s;
  fake.on("POST", kCompletions, slow);
  const std::string message = json{{"externalMessageId", "wx-slow"}, {"externalConversationId", "wx-conv"},
                                   {"senderId", "wx-user"},          {"conversationType", "private"},
                                   {"content", "take your time"}}
                                  .dump();
  auto wechat = std::async(std::launch::async, [&] {
    return webhook_load::post(server->port(), "/channels/wechat-personal", message, worker_header());
  });
  ASSERT_TRUE(fake.wait_for_requests(1, 20s)) << "the WeChat reply never started";

  auto [status, answer] = webhook_load::post(server->port(), "/channels/feishu", feishu_body("oc-quick", "om-quick", "hi"));
  EXPECT_EQ(status, 200) << answer;
  EXPECT_EQ(answer, R"({"code":0,"msg":"success"})");
  EXPECT_EQ(wechat.wait_for(0ms), std::future_status::timeout) << "the callback waited for the WeChat reply";

  auto [wechat_status, wechat_answer] = wechat.get();
  ASSERT_EQ(wechat_status, 200) << wechat_answer;
  EXPECT_EQ(json::parse(wechat_answer)["replyContent"], "thought it over");
  EXPECT_TRUE(webhook_load::wait_until_answered(db.state(), 2, std::chrono::seconds(60)));
}

// Several hundred messages waiting in one conversation are rows and queued
// jobs, not parked threads: the runtime's threads stay few, and the page's
// own send_message is answered as usual meanwhile.
TEST_F(WebhookLoad, ABacklogInOneConversationLeavesThePageAndTheThreadsAlone) {
  fake.set_responder([](const fakes::RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.body.find("backlog ") != std::string::npos) return ScriptedResponse::stall();
    return std::nullopt;  // the page's message: "noted"
  });
  const size_t workers_before = runtime::stats().workers;
  constexpr size_t kBacklog = 300;
  for (size_t i = 0; i < kBacklog; ++i) {
    auto [status, answer] = webhook_load::post(server->port(), "/channels/feishu",
                                               feishu_body("oc-busy", "om-busy-" + std::to_string(i),
                                                           "backlog " + std::to_string(i)));
    ASSERT_EQ(status, 200) << i << ": " << answer;
  }
  ASSERT_TRUE(fake.wait_for_requests(1, 20s));
  EXPECT_EQ(channels::runtime::TurnQueue::shared().pending(channels.feishu_id), kBacklog);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_turns WHERE state = 'queued'"), static_cast<int64_t>(kBacklog));

  const std::string session = db.add_session(agent);
  auto sent = call("send_message", {{"sessionId", session}, {"content", "page hello"}, {"requestId", ids::new_prefixed_id("request")}});
  ASSERT_TRUE(sent.ok()) << sent.error();
  const json& turn = (*sent)["messages"];
  ASSERT_TRUE(turn.is_array() && !turn.empty());
  EXPECT_EQ(turn.back()["content"], "noted");
  // A parked thread per waiting message would show here as hundreds.
  EXPECT_LE(runtime::stats().workers, workers_before + 16);
  EXPECT_EQ(channels::runtime::TurnQueue::shared().threads(), channels::runtime::kChannelWorkers);

  // Let the backlog drain quickly: without its channel each turn ends at once.
  db.exec("DELETE FROM channels WHERE id = ?1", channels.feishu_id);
  fake.release_stalls();
  for (int i = 0; i < 3000 && channels::runtime::TurnQueue::shared().pending(channels.feishu_id) > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channels::runtime::TurnQueue::shared().pending(channels.feishu_id), 0u);
}

}  // namespace
}  // namespace channels_test
