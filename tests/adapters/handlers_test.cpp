// The adapters' webhook entries up to the point where a message would be
// handed to the channel pipeline: loading the channel, verification, the
// answers that need no reply, and the Feishu sender names with their cache.
#include <gtest/gtest.h>

#include "adapters/adapter_fixture.h"
#include "adapters/cipher_fixture.h"
#include "channels/feishu_callback.h"
#include "channels/feishu_contacts.h"
#include "channels/platform_endpoints.h"
#include "channels/salesmartly_webhook.h"
#include "channels/wechat_personal_webhooks.h"
#include "channels/wechat_work_callback.h"
#include "db/settings_store.h"
#include "fakes/fake_provider.h"
#include "platform/clock.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace adapters_test;
namespace feishu = channels::feishu;

namespace {

class Handlers : public AdapterStateTest {
 protected:
  void SetUp() override {
    AdapterStateTest::SetUp();
    env::set_for_testing(channels::endpoints::kFeishuApiBaseEnv, platform_.origin() + "/open-apis");
  }

  void set_zh() {
    auto db = state_->db.lock();
    ASSERT_TRUE(settings::upsert_app_setting(**db, "ui.language", "zh-CN").ok());
  }

  int64_t count(const std::string& sql) {
    auto db = state_->db.lock();
    return (*db)->query_int(sql).value_or(-1);
  }

  FakeProvider platform_;
};

}  // namespace

TEST_F(Handlers, FeishuChallengeAndRefusals) {
  EXPECT_EQ(feishu::handle_event_callback(*handle_, R"({"challenge":"c"})").error(), "Query returned no rows");
  put_channel("ch_f", "feishu", true, R"({"credentials":{"verificationToken":"vt"}})");
  EXPECT_EQ(feishu::handle_event_callback(*handle_, R"({"challenge":"c","token":"vt"})")->dump(), R"({"challenge":"c"})");
  set_zh();
  EXPECT_EQ(feishu::handle_event_callback(*handle_, R"({"challenge":"c","token":"x"})").error(), "飞书 Verification Token 校验失败");
  EXPECT_EQ(feishu::handle_event_callback(*handle_, "not json").error(), "飞书回调内容不是有效 JSON");
}

TEST_F(Handlers, FeishuSenderNamesFromEventCacheInterfaceAndFallback) {
  put_channel("ch_f", "feishu", true, "{}");
  const json creds = {{"appId", "a"}, {"appSecret", "s"}};
  auto sender_named = [](std::optional<std::string> display, std::optional<std::string> nickname) {
    feishu::Sender s;
    s.display_name = std::move(display);
    s.nickname = std::move(nickname);
    return std::optional<feishu::Sender>(s);
  };
  const feishu::SenderIdentity ou{"ou_1234567890", "open_id"};

  // An id-like display name is passed over; the nickname is used and cached.
  EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, sender_named("ou_x", "Nick"), ou, false), "Nick");
  EXPECT_EQ(count("SELECT count(*) FROM channel_contacts WHERE display_name = 'Nick' AND avatar_url = ''"), 1);
  // The cache answers without any request while it is fresh.
  EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, sender_named("  ", std::nullopt), ou, false), "Nick");
  EXPECT_TRUE(platform_.requests().empty());

  // A stale row sends the lookup to the contact interface.
  {
    auto db = state_->db.lock();
    ASSERT_TRUE((*db)->execute("UPDATE channel_contacts SET updated_at = ?1",
                               util::now_ms() - feishu::kContactFreshMs - 86400000).ok());
  }
  platform_.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
               ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  platform_.queue("GET", "/open-apis/contact/v3/users/ou_1234567890",
                  ScriptedResponse::json_answer(200, {{"code", 0},
                                                      {"data",
                                                       {{"user",
                                                         {{"name", "Real Name"},
                                                          {"avatar", {{"avatar_72", " "}, {"avatar_240", "http://a/240"}}}}}}}}));
  EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, std::nullopt, ou, false), "Real Name");
  EXPECT_EQ(count("SELECT count(*) FROM channel_contacts WHERE display_name = 'Real Name' AND avatar_url = 'http://a/240'"), 1);

  // Interface failures end in the fallback; union ids are never looked up.
  platform_.queue("GET", "/open-apis/contact/v3/users/ou_abcdefghijk", ScriptedResponse::json_answer(403, json::object()));
  EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, std::nullopt, {"ou_abcdefghijk", "open_id"}, false),
            "Feishu user abcdefgh");
  const size_t before = platform_.requests().size();
  EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, std::nullopt, {"on_12345", "union_id"}, true),
            "飞书用户 12345");
  EXPECT_EQ(platform_.requests().size(), before);
  EXPECT_EQ(feishu::fallback_sender_name("feishu_user", false), "Feishu user");
}

// The lookup runs inside the webhook request that every other callback
// waits behind: a contact interface that never answers must cost a bounded
// time and end in the fallback name, for the token request and the user
// request alike.
TEST_F(Handlers, AStalledContactInterfaceEndsInTheFallbackWithinItsLimit) {
  put_channel("ch_f", "feishu", true, R"({"credentials":{"verificationToken":"vt"}})");
  feishu::set_contact_lookup_timeout_for_testing(std::chrono::milliseconds(400));
  const json creds = {{"appId", "a"}, {"appSecret", "s"}};
  for (const bool token_stalls : {true, false}) {
    SCOPED_TRACE(token_stalls ? "token request stalls" : "user request stalls");
    platform_.on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
                 token_stalls ? ScriptedResponse::stall()
                              : ScriptedResponse::json_answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
    platform_.on("GET", "/open-apis/contact/v3/users/ou_1234567890", ScriptedResponse::stall());
    // Without a limit this call never returns.
    EXPECT_EQ(feishu::resolve_sender_name(*state_, "ch_f", creds, std::nullopt, {"ou_1234567890", "open_id"}, false),
              "Feishu user 12345678");
    platform_.release_stalls();
  }
  feishu::set_contact_lookup_timeout_for_testing(std::nullopt);
}

TEST(FeishuIds, IdLikeTexts) {
  for (const char* id : {"ou_", "on_x", "om_1", "un_1", "user_"}) EXPECT_TRUE(feishu::looks_like_feishu_id(id)) << id;
  for (const char* name : {"ou", "user", "Ann", "users"}) EXPECT_FALSE(feishu::looks_like_feishu_id(name)) << name;
}

TEST_F(Handlers, WecomCallbackVerifiesBeforeAnything) {
  const std::string key = wecom_aes_key_text();
  put_channel("ch_w", "wechat_work", false,
              json({{"credentials", {{"token", "tk"}, {"encodingAesKey", key}, {"corpId", "corp"}}}}).dump());
  const std::string event_xml = "<xml><FromUserName>u</FromUserName><MsgType>event</MsgType></xml>";
  const std::string cipher = wecom_encrypt(event_xml, "corp");
  auto signature = [&](const std::string& text) { return wecom_signature("tk", "1", "n", text); };
  const std::string body = "<xml><Encrypt><![CDATA[" + cipher + "]]></Encrypt></xml>";
  const std::string query = "msg_signature=" + signature(cipher) + "&timestamp=1&nonce=n";
  // A disabled channel is still verified; an event is answered and dropped.
  EXPECT_EQ(*channels::wechat_work::handle_callback(*handle_, query, body), "success");
  EXPECT_EQ(channels::wechat_work::handle_callback(*handle_, "msg_signature=00&timestamp=1&nonce=n", body).error(),
            "WeCom callback signature validation failed.");
  EXPECT_EQ(channels::wechat_work::handle_callback(*handle_, query, "<xml/>").error(), "WeCom callback is missing Encrypt.");
  EXPECT_EQ(count("SELECT count(*) FROM channel_messages"), 0);

  // The URL check echoes the decrypted echostr; an unencoded "+" breaks it.
  const json creds = {{"token", "tk"}, {"encodingAesKey", key}, {"corpId", "corp"}};
  std::string echo = wecom_encrypt("echo-123", "corp");
  std::string encoded;
  for (char c : echo) encoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  EXPECT_EQ(*channels::wechat_work::verify_url(creds, "msg_signature=" + signature(echo) + "&timestamp=1&nonce=n&echostr=" + encoded, false),
            "echo-123");
  EXPECT_EQ(channels::wechat_work::verify_url(creds, "msg_signature=x&timestamp=1&nonce=n", false).error(),
            "WeCom URL verification is missing echostr.");
}

TEST_F(Handlers, SalesmartlySecretChecks) {
  const std::string body = json({{"project_id", 1}, {"chat_user_id", "v"}, {"message_type", 1}, {"robot_id", 1},
                                 {"robot_name", "b"}, {"channel", 1}, {"channel_id", 1}, {"module", "m"}})
                               .dump();
  put_channel("ch_s", "salesmartly", true, R"({"credentials":{"webhookSecret":" s3cret "}})");
  namespace sm = channels::salesmartly;
  EXPECT_EQ(sm::handle_webhook(*handle_, std::nullopt, body).error(), "SaleSmartly receiver URL is missing secret.");
  EXPECT_EQ(sm::handle_webhook(*handle_, std::string("S3CRET"), body).error(), "SaleSmartly receiver URL validation failed.");
  EXPECT_EQ(sm::handle_webhook(*handle_, std::string("s3cret"), "[]").error(), "SaleSmartly callback body is not valid JSON.");
  put_channel("ch_s", "salesmartly", true, R"({"credentials":{"webhookSecret":" ","webhookToken":"t"}})");
  EXPECT_EQ(sm::handle_webhook(*handle_, std::nullopt, body).error(),
            "SaleSmartly webhook secret is not configured. Save the channel configuration again.");
}

TEST_F(Handlers, WechatPersonalAnswersThatNeedNoPipeline) {
  namespace wp = channels::wechat_personal;
  // A group message is ignored even before any channel exists.
  auto group = wp::handle_worker_message(
      *handle_, R"({"externalConversationId":"c","senderId":"s","content":"x","conversationType":"group"})");
  ASSERT_TRUE(group.ok()) << group.error();
  EXPECT_EQ(group->dump(),
            R"({"code":0,"message":"The WeChat Personal channel currently only supports private chats.","status":"ignored"})");
  for (const char* bad : {R"({"externalConversationId":"c","senderId":"s"})",
                          R"({"externalConversationId":"c","senderId":"s","content":"x","attachments":[{"sizeBytes":12.5}]})",
                          R"({"externalConversationId":"c","senderId":"s","content":"x","attachments":[{"kind":null}]})",
                          R"({"externalConversationId":"c","senderId":"s","content":"x","content":"y"})"})
    EXPECT_EQ(wp::handle_worker_message(*handle_, bad).error(), "WeChat Personal message is not valid JSON.") << bad;
  auto extra = wp::read_worker_message(
      R"({"externalConversationId":"c","senderId":"s","content":"","conversationType":" private ","attachments":[{"kind":"image","downloadError":"x","sizeBytes":3,"fileId":null}]})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->attachments.at(0).sizeBytes, 3);
  EXPECT_EQ(wp::handle_worker_message(*handle_, R"({"externalConversationId":"c","senderId":"s","content":"x"})").error(),
            "Query returned no rows");

  EXPECT_EQ(wp::default_sender_name("u1", false), "WeChat user u1");
  EXPECT_EQ(wp::default_sender_name("abcdefghijkl", false), "WeChat user abcdefgh...");
  EXPECT_EQ(wp::default_sender_name("  ", true), "微信用户");

  EXPECT_EQ(wp::handle_delivery_update(*handle_, R"({"outboundMessageId":"m","status":"success"})")->dump(),
            R"({"code":0,"status":"ignored"})");
  EXPECT_EQ(wp::handle_delivery_update(*handle_, R"({"status":"error"})").error(),
            "WeChat Personal delivery status is not valid JSON.");
  EXPECT_FALSE(wp::handle_delivery_update(*handle_, R"({"outboundMessageId":"none","status":" error "})").ok());
}
