// Reply and token requests of Feishu, WeCom and SaleSmartly against a local
// stand-in for each platform's interface.
#include <gtest/gtest.h>

#include <functional>

#include "channels/feishu_api.h"
#include "channels/peer_time_limits.h"
#include "channels/platform_endpoints.h"
#include "channels/salesmartly_message.h"
#include "channels/salesmartly_reply.h"
#include "channels/wechat_work_api.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"
#include "platform/http_client.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;

namespace {

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    client = http::Client::create().take_value();
    env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, server.origin() + "/open-apis");
    env::set_for_testing(channels::endpoints::kWecomApiBaseEnv, server.origin() + "/cgi-bin");
    env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, server.origin());
  }
  void TearDown() override { env::clear_testing_overrides(); }

  FakeProvider server;
  std::shared_ptr<http::Client> client;
};

const json kFeishuCreds = {{"appId", " app "}, {"appSecret", "sec"}};

}  // namespace

// ---- Feishu -------------------------------------------------------------

TEST_F(PlatformTest, FeishuReplyCarriesTheTextEncodedTwice) {
  // A 500 with a good body still yields a token: only the body counts.
  server.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            ScriptedResponse::json_answer(500, {{"code", 0}, {"tenant_access_token", "t-1"}}));
  server.on("POST", "/open-apis/im/v1/messages/om_1/reply", ScriptedResponse::json_answer(200, {{"code", 0}}));
  const std::string reply = "say \"hi\"\nnext";
  ASSERT_TRUE(channels::feishu::send_reply(*client, kFeishuCreds, "om_1", reply, false).ok());

  auto token = server.requests_to("POST", "/open-apis/auth/v3/tenant_access_token/internal");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].body, R"({"app_id":"app","app_secret":"sec"})");
  auto sent = server.requests_to("POST", "/open-apis/im/v1/messages/om_1/reply");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer t-1");
  EXPECT_EQ(sent[0].body, R"({"msg_type":"text","content":"{\"text\":\"say \\\"hi\\\"\\nnext\"}"})");

  // A reply that may be sent more than once names itself, so the platform
  // shows it once: one key per message replied to, the same at every try.
  const std::string key = channels::feishu::reply_dedup_key("om_1");
  EXPECT_EQ(key, channels::feishu::reply_dedup_key("om_1"));
  EXPECT_NE(key, channels::feishu::reply_dedup_key("om_2"));
  EXPECT_EQ(key.size(), 32u);
  ASSERT_TRUE(channels::feishu::send_reply(*client, kFeishuCreds, "om_1", "x", false, key).ok());
  sent = server.requests_to("POST", "/open-apis/im/v1/messages/om_1/reply");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"msg_type":"text","content":"{\"text\":\"x\"}","uuid":")" + key + R"("})");
}

TEST_F(PlatformTest, FeishuFailuresNameTheirCause) {
  server.queue("POST", "/open-apis/auth/v3/tenant_access_token/internal",
               ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", ""}, {"msg", "m"}}));
  EXPECT_EQ(channels::feishu::fetch_tenant_access_token(*client, kFeishuCreds, false).error(),
            "Failed to get Feishu tenant_access_token: m");
  server.queue("POST", "/open-apis/auth/v3/tenant_access_token/internal",
               ScriptedResponse::json_answer(200, {{"code", 99991663}}));
  EXPECT_EQ(channels::feishu::fetch_tenant_access_token(*client, kFeishuCreds, true).error(),
            "获取飞书 tenant_access_token 失败：");
  EXPECT_EQ(channels::feishu::fetch_tenant_access_token(*client, {{"appId", "a"}}, false).error(),
            "Missing channel configuration item appSecret");

  server.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  server.on("POST", "/open-apis/im/v1/messages/om_2/reply", ScriptedResponse::json_answer(400, {{"code", 0}}));
  EXPECT_EQ(channels::feishu::send_reply(*client, kFeishuCreds, "om_2", "x", false).error(),
            "Feishu reply API returned HTTP 400 Bad Request");
}

TEST_F(PlatformTest, FeishuUserInfoTakesDataUserOrDataItself) {
  server.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
            ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  server.queue("GET", "/open-apis/contact/v3/users/ou_1",
               ScriptedResponse::json_answer(200, {{"code", 0}, {"data", {{"user", {{"name", "Ann"}}}}}}));
  server.queue("GET", "/open-apis/contact/v3/users/ou_1",
               ScriptedResponse::json_answer(200, {{"code", 0}, {"data", {{"name", "Bo"}}}}));
  server.queue("GET", "/open-apis/contact/v3/users/ou_1", ScriptedResponse::json_answer(403, json::object()));
  server.queue("GET", "/open-apis/contact/v3/users/ou_1",
               ScriptedResponse::json_answer(200, {{"code", 5}, {"msg", "no permission"}}));
  EXPECT_EQ((*channels::feishu::fetch_user_info(*client, kFeishuCreds, "ou_1", "open_id", false))["name"], "Ann");
  EXPECT_EQ((*channels::feishu::fetch_user_info(*client, kFeishuCreds, "ou_1", "open_id", false))["name"], "Bo");
  EXPECT_EQ(channels::feishu::fetch_user_info(*client, kFeishuCreds, "ou_1", "open_id", false).error(),
            "Feishu user info API returned HTTP 403 Forbidden");
  EXPECT_EQ(channels::feishu::fetch_user_info(*client, kFeishuCreds, "ou_1", "open_id", false).error(),
            "Failed to get Feishu user info: no permission");
  EXPECT_EQ(server.requests_to("GET", "/open-apis/contact/v3/users/ou_1")[0].target,
            "/open-apis/contact/v3/users/ou_1?user_id_type=open_id");
}

// ---- WeCom --------------------------------------------------------------

TEST_F(PlatformTest, WecomSendsTheAgentIdAsNumberOrText) {
  server.on("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errcode", 0}, {"access_token", "AT"}}));
  server.on("POST", "/cgi-bin/message/send", ScriptedResponse::json_answer(500, {{"errcode", 0}}));
  json creds = {{"corpId", "ww1"}, {"secret", "s&x"}, {"agentId", " 1000002 "}};
  ASSERT_TRUE(channels::wechat_work::send_text_reply(*client, creds, "zhang", "hello", false).ok());
  creds["agentId"] = "app-1";
  ASSERT_TRUE(channels::wechat_work::send_text_reply(*client, creds, "zhang", "hello", false).ok());

  auto sent = server.requests_to("POST", "/cgi-bin/message/send");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/cgi-bin/message/send?access_token=AT");
  EXPECT_EQ(sent[0].body, R"({"agentid":1000002,"msgtype":"text","text":{"content":"hello"},"touser":"zhang"})");
  EXPECT_EQ(sent[1].json_body()["agentid"], "app-1");
  // A credential cannot add query parameters of its own.
  EXPECT_EQ(server.requests_to("GET", "/cgi-bin/gettoken")[0].target, "/cgi-bin/gettoken?corpid=ww1&corpsecret=s%26x");
}

TEST_F(PlatformTest, WecomFailuresComeFromTheBody) {
  const json creds = {{"corpId", "ww1"}, {"secret", "s"}, {"agentId", "1"}};
  server.queue("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errcode", 0}}));
  EXPECT_EQ(channels::wechat_work::fetch_access_token(*client, creds, false).error(),
            "Failed to get WeCom access_token: ");
  server.queue("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errmsg", "x"}}));
  EXPECT_EQ(channels::wechat_work::fetch_access_token(*client, creds, false).error(), "missing field `errcode`");
  server.on("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errcode", 0}, {"access_token", "AT"}}));
  server.on("POST", "/cgi-bin/message/send", ScriptedResponse::json_answer(200, {{"errcode", 81013}, {"errmsg", "bad user"}}));
  EXPECT_EQ(channels::wechat_work::send_text_reply(*client, creds, "u", "t", true).error(), "企业微信发送消息失败：bad user");
}

TEST(WecomXml, ElementsWithOrWithoutCdata) {
  const std::string xml =
      "<xml><ToUserName><![CDATA[corp]]></ToUserName><FromUserName> <![CDATA[zhang]]> </FromUserName>"
      "<MsgType>text</MsgType><Content><![CDATA[ a&amp;b ]]></Content><Encrypt>abc</Encrypt></xml>";
  auto inbound = *channels::wechat_work::parse_inbound_message(xml, false);
  EXPECT_EQ(inbound.from_user_name, "zhang");
  EXPECT_EQ(inbound.msg_type, "text");
  EXPECT_EQ(inbound.content, " a&amp;b ");
  EXPECT_FALSE(inbound.msg_id);
  EXPECT_EQ(channels::wechat_work::xml_element("<Encrypt><![CDATA[abc]]></Encrypt>", "Encrypt"), "abc");
  EXPECT_EQ(channels::wechat_work::xml_element("<E><![CDATA[]]></E>", "E"), "");
  EXPECT_FALSE(channels::wechat_work::xml_element("<Encrypt>abc", "Encrypt"));
  EXPECT_EQ(channels::wechat_work::parse_inbound_message("<xml/>", false).error(),
            "WeCom message is missing FromUserName.");
}

// ---- SaleSmartly --------------------------------------------------------

namespace {

channels::salesmartly::SalesmartlyMessage callback(json extra = json::object()) {
  json body = {{"project_id", 10086}, {"chat_user_id", "visitor-1"}, {"message", ""}, {"message_type", "1"},
               {"robot_id", "r1"},    {"robot_name", "Bot"},         {"channel", 3},  {"channel_id", " 77 "},
               {"module", "chat"}};
  body.update(extra);
  return channels::salesmartly::read_message(body.dump()).take_value();
}

const json kSmCreds = {{"accessToken", "tok"}};

}  // namespace

TEST_F(PlatformTest, SalesmartlyPostsTheNineFieldsOfTheCallback) {
  server.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(200, {{"res", "ok"}}));
  ASSERT_TRUE(channels::salesmartly::send_reply(*client, kSmCreds, callback(), "the reply", false).ok());
  auto sent = server.requests_to("POST", "/custom-robot/webhook");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  const std::string& body = sent[0].body;
  size_t at = 0;
  for (auto [name, value] : {std::pair{"project_id", "10086"}, {"chat_user_id", "visitor-1"}, {"message", "the reply"},
                             {"message_type", "1"}, {"robot_id", "r1"}, {"robot_name", "Bot"}, {"channel", "3"},
                             {"channel_id", "77"}, {"module", "chat"}}) {
    const std::string part = std::string("name=\"") + name + "\"\r\n\r\n" + value + "\r\n";
    const size_t found = body.find(part, at);
    ASSERT_NE(found, std::string::npos) << name;
    at = found;
  }
}

TEST_F(PlatformTest, SalesmartlyRefusesIncompleteRoutingBeforeAnyRequest) {
  auto result = channels::salesmartly::send_reply(*client, kSmCreds, callback({{"robot_name", "  "}, {"channel", ""}}),
                                                  "x", false);
  EXPECT_NE(result.error().find("robot_name_present=false, channel=<empty>, channel_id=77"), std::string::npos);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(channels::salesmartly::send_reply(*client, json::object(), callback(), "x", false).error(),
            "Missing channel configuration item accessToken");
}

TEST_F(PlatformTest, SalesmartlyStatusIsJudgedBeforeTheBody) {
  server.on("POST", "/custom-robot/webhook", ScriptedResponse::json_answer(401, {{"res", "ok"}}));
  EXPECT_EQ(channels::salesmartly::send_reply(*client, kSmCreds, callback(), "x", false).error(),
            "SaleSmartly reply API returned HTTP 401 Unauthorized");
}

TEST(SalesmartlyAnswer, ResIsJudgedByItsShape) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"res":"ok"})", ""},
      {R"({"res":""})", ""},
      {"{}", ""},
      {R"({"code":500})", ""},
      {R"([])", ""},
      {R"(["fine"])", ""},
      {R"({"res":{"code":0,"msg":"ok"}})", ""},
      {R"({"res":{"code":200}})", ""},
      {R"({"res":{"code":1.5}})", ""},
      {R"({"res":"Invalid request parameters"})", "SaleSmartly reply failed: Invalid request parameters"},
      {R"({"res":" 发送失败 "})", "SaleSmartly reply failed: 发送失败"},
      {R"({"res":{"code":0,"errcode":40001,"msg":"bad token"}})", "SaleSmartly reply failed: 40001 bad token"},
      {R"({"res":{"status":500}})", "SaleSmartly reply failed: 500"},
      {R"({"res":{"code":7,"message":"m"}})", "SaleSmartly reply failed: 7 m"},
  };
  for (const auto& c : cases) {
    auto verdict = channels::salesmartly::judge_response(c.body, false);
    if (c.error.empty()) {
      EXPECT_TRUE(verdict.ok()) << c.body << ": " << (verdict.ok() ? "" : verdict.error());
    } else {
      EXPECT_EQ(verdict.ok() ? "" : verdict.error(), c.error) << c.body;
    }
  }
  for (const char* unreadable : {"", "not json", R"({"res":1,"res":2})", R"([1,2])", "5"})
    EXPECT_EQ(channels::salesmartly::judge_response(unreadable, false).error().rfind(
                  "SaleSmartly reply response is not valid JSON: ", 0),
              0u)
        << unreadable;
}

// ---- time limits ----------------------------------------------------------

// A platform that accepts the connection and never answers must cost each
// request its time limit, not a channel thread for ever: the token request,
// the send itself, and the SaleSmartly reply alike.
TEST_F(PlatformTest, ASilentPlatformFailsEachRequestWithinItsLimit) {
  channels::set_peer_time_limit_for_testing(std::chrono::milliseconds(300));
  channels::salesmartly::SalesmartlyMessage visitor;
  visitor.project_id = 1;
  visitor.chat_user_id = "v1";
  visitor.robot_id = 2;
  visitor.robot_name = "Bot";
  visitor.channel = 3;
  visitor.channel_id = 4;
  visitor.module = "chat";
  const json wecom = {{"corpId", "c"}, {"secret", "s"}, {"agentId", "1"}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Status()> send;
  };
  const std::vector<Case> cases = {
      {"feishu token", [&] { server.on("POST", "/open-apis/auth/v3/tenant_access_token/internal", ScriptedResponse::stall()); },
       [&] { return channels::feishu::send_reply(*client, kFeishuCreds, "om_1", "x", false); }},
      {"feishu reply",
       [&] {
         server.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                   ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
         server.on("POST", "/open-apis/im/v1/messages/om_1/reply", ScriptedResponse::stall());
       },
       [&] { return channels::feishu::send_reply(*client, kFeishuCreds, "om_1", "x", false); }},
      {"wecom token", [&] { server.on("GET", "/cgi-bin/gettoken", ScriptedResponse::stall()); },
       [&] { return channels::wechat_work::send_text_reply(*client, wecom, "u", "x", false); }},
      {"wecom send",
       [&] {
         server.on("GET", "/cgi-bin/gettoken", ScriptedResponse::json_answer(200, {{"errcode", 0}, {"access_token", "AT"}}));
         server.on("POST", "/cgi-bin/message/send", ScriptedResponse::stall());
       },
       [&] { return channels::wechat_work::send_text_reply(*client, wecom, "u", "x", false); }},
      {"salesmartly reply", [&] { server.on("POST", "/custom-robot/webhook", ScriptedResponse::stall()); },
       [&] { return channels::salesmartly::send_reply(*client, {{"accessToken", "tok"}}, visitor, "x", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Without a limit this call never returns (the fake holds it until released).
    EXPECT_FALSE(c.send().ok());
    server.release_stalls();
  }
  channels::set_peer_time_limit_for_testing(std::nullopt);
}
