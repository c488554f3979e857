// One message per platform from the adapter's entry through the real channel
// pipeline (an agent answering from the fake provider) to the reply the
// adapter sends back to the platform's stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

#include "adapters/cipher_fixture.h"
#include "adapters/reply_path_fixture.h"
#include "channels/feishu_callback.h"
#include "channels/salesmartly_webhook.h"
#include "channels/wechat_personal_webhooks.h"
#include "channels/wechat_work_callback.h"

using namespace adapters_test;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;


TEST_F(ReplyPath, FeishuRepliesToTheMessage) {
  put_channel("ch_f", "feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}});
  fake.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
          ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  fake.on("POST", "/open-apis/im/v1/messages/om_9/reply", ScriptedResponse::json_answer(200, {{"code", 0}}));
  const json body = {
      {"header", {{"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
      {"event",
       {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}, {"name", "Ann"}}},
        {"message",
         {{"message_id", "om_9"}, {"chat_id", "oc_1"}, {"message_type", "text"}, {"content", R"({"text":"hello"})"}}}}}};
  auto answer = channels::feishu::handle_event_callback(app, body.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"code":0,"msg":"success"})");
  auto replies = wait_for("POST", "/open-apis/im/v1/messages/om_9/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0].json_body()["content"].get<std::string>())["text"], "agent says hi");
}

TEST_F(ReplyPath, FeishuApologisesWhenThePipelineRefuses) {
  // A disabled channel is still answered "success" at the callback; the
  // pipeline's refusal then gets the apology instead of silence.
  put_channel("ch_f", "feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}}, false);
  fake.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
          ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  fake.on("POST", "/open-apis/im/v1/messages/om_5/reply", ScriptedResponse::json_answer(200, {{"code", 0}}));
  const json body = {{"header", {{"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
                     {"event",
                      {{"sender", {{"name", "Ann"}}},
                       {"message",
                        {{"message_id", "om_5"}, {"chat_id", "oc_1"}, {"message_type", "text"},
                         {"content", R"({"text":"hello"})"}}}}}};
  ASSERT_TRUE(channels::feishu::handle_event_callback(app, body.dump()).ok());
  auto replies = wait_for("POST", "/open-apis/im/v1/messages/om_5/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(json::parse(replies[0].json_body()["content"].get<std::string>())["text"],
            "Temporarily unable to reply. Please try again later.");
  EXPECT_TRUE(fake.requests_to("POST", channels_test::kCompletions).empty());
}

TEST_F(ReplyPath, WecomSendsTheReplyAndMarksAFailedSend) {
  channels::runtime::set_reply_retries_for_testing(2, 20ms);
  put_channel("ch_w", "wechat_work",
              {{"token", "tk"}, {"encodingAesKey", wecom_aes_key_text()}, {"corpId", "corp"}, {"secret", "s"},
               {"agentId", "1000002"}});
  fake.on("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errcode", 0}, {"access_token", "AT"}}));
  fake.on("POST", "/cgi-bin/message/send", ScriptedResponse::json_answer(200, {{"errcode", 40014}, {"errmsg", "bad token"}}));
  const std::string xml =
      "<xml><FromUserName><![CDATA[zhang]]></FromUserName><MsgType>text</MsgType><Content>hello</Content>"
      "<MsgId>42</MsgId></xml>";
  const std::string cipher = wecom_encrypt(xml, "corp");
  const std::string query = "msg_signature=" + wecom_signature("tk", "1", "n", cipher) + "&timestamp=1&nonce=n";
  auto answer = channels::wechat_work::handle_callback(app, query, "<xml><Encrypt>" + cipher + "</Encrypt></xml>");
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE delivery_state = 'failed'"), 1);
  auto sent = fake.requests_to("POST", "/cgi-bin/message/send");
  ASSERT_EQ(sent.size(), 2u);  // both tries, then no more
  EXPECT_EQ(sent[0].json_body()["text"]["content"], "agent says hi");
  EXPECT_EQ(sent[0].json_body()["touser"], "zhang");
  EXPECT_EQ(sent[1].body, sent[0].body);
  EXPECT_EQ(outbound_status(), "error:Not sent after 2 tries: Failed to send WeCom message: bad token");
}

TEST_F(ReplyPath, SalesmartlyRepliesToTheVisitor) {
  put_channel("ch_s", "salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
  fake.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));
  const json body = {{"project_id", 1}, {"chat_user_id", "v1"}, {"message", "hello"}, {"message_type", 1},
                     {"robot_id", 2},   {"robot_name", "Bot"},  {"channel", 3},        {"channel_id", 4},
                     {"module", "chat"}, {"msg_id", "m-1"}};
  auto answer = channels::salesmartly::handle_webhook(app, std::string("sec"), body.dump());
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto sent = wait_for("POST", "/custom-robot/webhook");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("agent says hi"), std::string::npos);
}

TEST_F(ReplyPath, WechatPersonalAnswersWithTheReplyAndRecordsAFailedDelivery) {
  put_channel("ch_p", "wechat_personal", json::object());
  const std::string message =
      R"({"externalMessageId":"x1","externalConversationId":"u1","senderId":"u1","senderName":" ","content":"hello"})";
  auto answer = channels::wechat_personal::handle_worker_message(app, message);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["status"], "success");
  EXPECT_EQ((*answer)["replyContent"], "agent says hi");
  EXPECT_EQ((*answer)["code"], 0);
  const std::string outbound = (*answer)["outboundMessageId"].get<std::string>();

  // The same message again (the worker never got the answer, or polled its
  // batch again) is answered with the reply kept for it, not generated anew.
  auto again = channels::wechat_personal::handle_worker_message(app, message);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["status"], "success");
  EXPECT_EQ((*again)["replyContent"], "agent says hi");
  EXPECT_EQ((*again)["outboundMessageId"], outbound);
  EXPECT_EQ(fake.requests_to("POST", channels_test::kCompletions).size(), 1u);

  auto updated = channels::wechat_personal::handle_delivery_update(
      app, json({{"outboundMessageId", outbound}, {"status", " error "}, {"error", ""}}).dump());
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ(updated->dump(), R"({"code":0,"status":"updated"})");
  EXPECT_EQ(outbound_status(), "error:WeChat Personal message delivery failed");
}

// A duplicate that arrives while the original still waits for its reply
// (the worker gave up on its first post) gets the same answer when it comes,
// from the one generation.
TEST_F(ReplyPath, WechatPersonalDuplicateWhileWaitingGetsTheSameAnswer) {
  put_channel("ch_p", "wechat_personal", json::object());
  fake.on("POST", channels_test::kCompletions, ScriptedResponse::stall());
  const std::string message =
      R"({"externalMessageId":"x2","externalConversationId":"u1","senderId":"u1","content":"hello"})";
  auto first = std::async(std::launch::async, [&] { return channels::wechat_personal::handle_worker_message(app, message); });
  ASSERT_TRUE(fake.wait_for_requests(1, 20s));
  auto second = std::async(std::launch::async, [&] { return channels::wechat_personal::handle_worker_message(app, message); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  reply_with("late reply");
  fake.release_stalls();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  EXPECT_EQ(a->dump(), b->dump());
  EXPECT_EQ(fake.requests_to("POST", channels_test::kCompletions).size(), 1u);
}

// Consecutive replies of one conversation leave in the order their messages
// came, even when sending the first takes longer than generating the second.
TEST_F(ReplyPath, RepliesOfAConversationAreSentInOrder) {
  put_channel("ch_f", "feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}});
  db.exec("UPDATE channels SET config_json = ?1",
          jsonx::dump(json{{"credentials", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}}},
                           {"rules", {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}}}}));
  fake.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
          ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  auto slow = ScriptedResponse::json_answer(200, {{"code", 0}});
  slow.delay_before_head = 500ms;
  fake.on("POST", "/open-apis/im/v1/messages/om_1/reply", slow);
  fake.on("POST", "/open-apis/im/v1/messages/om_2/reply", ScriptedResponse::json_answer(200, {{"code", 0}}));
  for (const char* id : {"om_1", "om_2"}) {
    const json body = {{"header", {{"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
                       {"event",
                        {{"sender", {{"sender_id", {{"open_id", "ou_1"}}}, {"name", "Ann"}}},
                         {"message",
                          {{"message_id", id}, {"chat_id", "oc_1"}, {"message_type", "text"},
                           {"content", R"({"text":"hello"})"}}}}}};
    ASSERT_TRUE(channels::feishu::handle_event_callback(app, body.dump()).ok());
  }
  ASSERT_EQ(wait_for("POST", "/open-apis/im/v1/messages/om_2/reply").size(), 1u);
  std::vector<std::string> order;
  for (const auto& r : fake.requests()) {
    if (r.path.find("/reply") != std::string::npos) order.push_back(r.path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/open-apis/im/v1/messages/om_1/reply",
                                             "/open-apis/im/v1/messages/om_2/reply"}));
}

// What a platform is told is kept: a message the program could not store is
// answered 500 and leaves nothing behind that would make its resend a
// duplicate; a channel whose line is full answers 503. Either way the
// platform sends again.
TEST_F(ReplyPath, ACallbackIsAcknowledgedOnlyOnceItsMessageIsStored) {
  put_channel("ch_f", "feishu", {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}});
  put_channel("ch_s", "salesmartly", {{"webhookSecret", "sec"}, {"accessToken", "tok"}});
  put_channel("ch_w", "wechat_work",
              {{"token", "tk"}, {"encodingAesKey", wecom_aes_key_text()}, {"corpId", "corp"}, {"secret", "s"},
               {"agentId", "1000002"}});
  auto feishu = [&](const std::string& id) {
    const json body = {{"header", {{"event_type", "im.message.receive_v1"}, {"token", "vt"}}},
                       {"event",
                        {{"sender", {{"name", "Ann"}}},
                         {"message",
                          {{"message_id", id}, {"chat_id", "oc_9"}, {"message_type", "text"},
                           {"content", R"({"text":"hello"})"}}}}}};
    return channels::feishu::handle_event_callback(app, body.dump());
  };
  auto salesmartly = [&](const std::string& id) {
    const json body = {{"project_id", 1}, {"chat_user_id", "v9"}, {"message", "hello"}, {"message_type", 1},
                       {"robot_id", 2},   {"robot_name", "Bot"},  {"channel", 3},        {"channel_id", 4},
                       {"module", "chat"}, {"msg_id", id}};
    return channels::salesmartly::handle_webhook(app, std::string("sec"), body.dump());
  };
  auto wecom = [&](const std::string& id) {
    const std::string xml = "<xml><FromUserName>li</FromUserName><MsgType>text</MsgType><Content>hello</Content><MsgId>" +
                            id + "</MsgId></xml>";
    const std::string cipher = wecom_encrypt(xml, "corp");
    const std::string query = "msg_signature=" + wecom_signature("tk", "1", "n", cipher) + "&timestamp=1&nonce=n";
    return channels::wechat_work::handle_callback(app, query, "<xml><Encrypt>" + cipher + "</Encrypt></xml>");
  };
  struct Case {
    std::string name;
    std::function<channel_server::EntryAnswer(const std::string&)> send;
  };
  const std::vector<Case> cases = {{"feishu", feishu}, {"salesmartly", salesmartly}, {"wechat work", wecom}};

  // The turn's row fails after the inbound row was written: neither stays.
  db.exec("CREATE TEMP TRIGGER refuse_turns BEFORE INSERT ON channel_turns BEGIN SELECT RAISE(FAIL, 'disk is full'); END");
  for (const auto& c : cases) {
    auto answer = c.send(c.name + "-1");
    EXPECT_EQ(answer.status(), 500u) << c.name;
    EXPECT_EQ(answer.error(), "disk is full") << c.name;
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages"), 0);
  db.exec("DROP TRIGGER temp.refuse_turns");

  channels::runtime::set_turn_limits_for_testing(0, std::nullopt);
  for (const auto& c : cases) {
    auto answer = c.send(c.name + "-1");
    EXPECT_EQ(answer.status(), 503u) << c.name;
    EXPECT_EQ(answer.error(), "Too many messages are waiting for a reply in this channel. Send again later.");
  }
  channels::runtime::set_turn_limits_for_testing(std::nullopt, std::nullopt);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages"), 0);

  // Sent again once the program can keep them: taken, not duplicates.
  for (const auto& c : cases) {
    auto answer = c.send(c.name + "-1");
    EXPECT_EQ(answer.status(), 200u) << c.name << ": " << answer.error();
  }
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_turns"), 3);
  EXPECT_TRUE(channels::runtime::TurnQueue::shared().wait_until_idle(60s));
}
