// A reply is tried again only where that cannot show it twice: on Feishu,
// whose reply carries our key, after anything but a refusal; on WeCom and
// SaleSmartly only after an answer that proves the platform did not take it.
// A refusal is never tried again, and the outbound row reads "error" with the
// reason (or "success" once a later try went through).
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "adapters/cipher_fixture.h"
#include "adapters/reply_path_fixture.h"
#include "channels/feishu_callback.h"
#include "channels/peer_time_limits.h"
#include "channels/salesmartly_webhook.h"
#include "channels/wechat_work_callback.h"

using namespace adapters_test;

namespace {

using channels::runtime::set_reply_retries_for_testing;

constexpr const char* kWecomToken = "/cgi-bin/gettoken";
constexpr const char* kWecomSend = "/cgi-bin/message/send";
constexpr const char* kSalesmartlySend = "/custom-robot/webhook";

const json kFeishuCredentials = {{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}};
const json kWecomCredentials = {{"token", "tk"},   {"encodingAesKey", wecom_aes_key_text()},
                                {"corpId", "corp"}, {"secret", "s"},
                                {"agentId", "1000002"}};
const json kSalesmartlyCredentials = {{"webhookSecret", "sec"}, {"accessToken", "tok"}};

ScriptedResponse answer(int status, const json& body) { return ScriptedResponse::json_answer(status, body); }

class ReplyOnce : public ReplyPath {
 protected:
  void SetUp() override {
    ReplyPath::SetUp();
    if (HasFatalFailure()) return;
    set_reply_retries_for_testing(3, 100ms);
    // A platform that holds a request fails it quickly.
    channels::set_peer_time_limit_for_testing(500ms);
    for (const auto& [id, type, credentials] :
         {std::tuple{"ch_f", "feishu", kFeishuCredentials}, std::tuple{"ch_w", "wechat_work", kWecomCredentials},
          std::tuple{"ch_s", "salesmartly", kSalesmartlyCredentials}}) {
      put_channel(id, type, credentials);
      set_credentials(id, credentials);
    }
  }
  void TearDown() override {
    channels::set_peer_time_limit_for_testing(std::nullopt);
    ReplyPath::TearDown();
  }

  void set_credentials(const std::string& channel_id, const json& credentials) {
    db.exec("UPDATE channels SET config_json = ?2 WHERE id = ?1", channel_id,
            jsonx::dump(json{{"credentials", credentials},
                             {"rules", {{"rateLimitPerMinute", 0}, {"cooldownSeconds", 0}}}}));
  }

  /// Posts one message of `platform` ("feishu", "wechat_work",
  /// "salesmartly") with the platform's id `id`, in a conversation of its own.
  void post(const std::string& platform, const std::string& id) {
    channel_server::EntryAnswer posted = json();
    if (platform == "feishu") {
      posted = channels::feishu::handle_event_callback(app, feishu_callback(id, "oc-" + id));
    } else if (platform == "wechat_work") {
      const std::string xml = "<xml><FromUserName>u-" + id +
                              "</FromUserName><MsgType>text</MsgType><Content>hello</Content><MsgId>" + id +
                              "</MsgId></xml>";
      const std::string cipher = wecom_encrypt(xml, "corp");
      const std::string query = "msg_signature=" + wecom_signature("tk", "1", "n", cipher) + "&timestamp=1&nonce=n";
      posted = channels::wechat_work::handle_callback(app, query, "<xml><Encrypt>" + cipher + "</Encrypt></xml>");
    } else {
      const json body = {{"project_id", 1}, {"chat_user_id", "v-" + id}, {"message", "hello"}, {"message_type", 1},
                         {"robot_id", 2},   {"robot_name", "Bot"},      {"channel", 3},        {"channel_id", 4},
                         {"module", "chat"}, {"msg_id", id}};
      posted = channels::salesmartly::handle_webhook(app, std::string("sec"), body.dump());
    }
    ASSERT_EQ(posted.status(), 200u) << posted.error();
  }

  std::string turn_of(const std::string& id) {
    return db.text("SELECT id FROM channel_messages WHERE external_message_id = ?1", id).value_or("");
  }

  /// "<status>:<error>" of the outbound row of the message `id`.
  std::string row_of(const std::string& id) {
    return db
        .text("SELECT cm.status || ':' || cm.error FROM channel_turns t JOIN channel_messages cm ON cm.id = "
              "t.outbound_message_id WHERE t.inbound_message_id = ?1",
              turn_of(id))
        .value_or("none");
  }
};

}  // namespace

// Each case: what the platform answers, in order (the last answer stands),
// and what it must have seen in the end.
TEST_F(ReplyOnce, EachPlatformTriesAgainOnlyWhereItCannotDouble) {
  struct Case {
    std::string name;
    std::string platform;
    std::vector<ScriptedResponse> token;  // answers of the token request; empty: granted
    std::vector<ScriptedResponse> send;   // answers of the request that carries the reply
    size_t sends;                         // requests that carried the reply
    std::string row;                      // the outbound row at the end starts with this
    std::string row_also = "";            // ... and holds this
    std::function<void()> arrange = [] {};
  };
  const std::vector<Case> cases = {
      // Feishu drops a repeat of the key: even a reply that may have arrived
      // goes again; only a refusal stops it.
      {"feishu, timed out, then taken", "feishu", {}, {ScriptedResponse::stall(), answer(200, {{"code", 0}})}, 2,
       "success:"},
      {"feishu, server error, then taken", "feishu", {}, {answer(502, {{"code", 1}}), answer(200, {{"code", 0}})}, 2,
       "success:"},
      {"feishu, refused", "feishu", {}, {answer(400, {{"code", 230002}})}, 1,
       "error:Feishu reply API returned HTTP 400 Bad Request"},
      {"feishu, credential refused", "feishu", {answer(200, {{"code", 10014}, {"msg", "app secret invalid"}})}, {}, 0,
       "error:Failed to get Feishu tenant_access_token: app secret invalid"},
      // WeCom takes no key: a time-out may have delivered the reply.
      {"wecom, timed out", "wechat_work", {}, {ScriptedResponse::stall()}, 1, "error:error sending request to ",
       "timed out"},
      {"wecom, busy, then taken", "wechat_work", {},
       {answer(200, {{"errcode", -1}, {"errmsg", "system busy"}}), answer(200, {{"errcode", 0}})}, 2, "success:"},
      {"wecom, rate limited, then taken", "wechat_work", {},
       {answer(200, {{"errcode", 45009}, {"errmsg", "api freq out of limit"}}), answer(200, {{"errcode", 0}})}, 2,
       "success:"},
      {"wecom, recipient refused", "wechat_work", {}, {answer(200, {{"errcode", 81013}, {"errmsg", "user invalid"}})},
       1, "error:Failed to send WeCom message: user invalid"},
      {"wecom, gateway error without a body", "wechat_work", {}, {ScriptedResponse::text(502, "bad gateway")}, 1,
       "error:"},
      // The token carries nothing: any failure of it but a refusal of the
      // credentials is tried again.
      {"wecom, token timed out, then granted", "wechat_work",
       {ScriptedResponse::stall(), answer(200, {{"errcode", 0}, {"access_token", "AT"}})},
       {answer(200, {{"errcode", 0}})}, 1, "success:"},
      {"wecom, credential refused", "wechat_work", {answer(200, {{"errcode", 40001}, {"errmsg", "invalid credential"}})},
       {}, 0, "error:Failed to get WeCom access_token: invalid credential"},
      {"salesmartly, timed out", "salesmartly", {}, {ScriptedResponse::stall()}, 1, "error:error sending request to ",
       "timed out"},
      {"salesmartly, connection cut", "salesmartly", {}, {ScriptedResponse::close_without_answer()}, 1, "error:"},
      {"salesmartly, server error", "salesmartly", {}, {answer(500, {{"res", "oops"}})}, 1,
       "error:SaleSmartly reply API returned HTTP 500 Internal Server Error"},
      {"salesmartly, rate limited, then taken", "salesmartly", {},
       {answer(429, json::object()), answer(200, {{"res", "ok"}})}, 2, "success:"},
      {"salesmartly, unavailable, then taken", "salesmartly", {},
       {answer(503, json::object()), answer(200, {{"res", "ok"}})}, 2, "success:"},
      {"salesmartly, unauthorised", "salesmartly", {}, {answer(401, {{"res", "ok"}})}, 1,
       "error:SaleSmartly reply API returned HTTP 401 Unauthorized"},
      {"salesmartly, parameters refused", "salesmartly", {}, {answer(200, {{"res", "Invalid request parameters"}})}, 1,
       "error:SaleSmartly reply failed: Invalid request parameters"},
      {"salesmartly, answer unreadable", "salesmartly", {}, {ScriptedResponse::text(200, "<html>")}, 1,
       "error:SaleSmartly reply response is not valid JSON: "},
      {"salesmartly, token missing", "salesmartly", {}, {}, 0,
       "error:Missing channel configuration item accessToken", "",
       [this] { set_credentials("ch_s", {{"webhookSecret", "sec"}}); }},
  };
  fake.on("POST", kFeishuToken, answer(200, {{"code", 0}, {"tenant_access_token", "t"}}));
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "m" + std::to_string(n++);
    set_credentials("ch_s", kSalesmartlyCredentials);
    c.arrange();
    const bool feishu = c.platform == "feishu";
    const std::string token_path = feishu ? kFeishuToken : kWecomToken;
    const std::string token_method = feishu ? "POST" : "GET";
    const std::string send_path =
        feishu ? feishu_reply_path(id) : c.platform == "wechat_work" ? kWecomSend : kSalesmartlySend;
    const ScriptedResponse granted = feishu ? answer(200, {{"code", 0}, {"tenant_access_token", "t"}})
                                            : answer(200, {{"errcode", 0}, {"access_token", "AT"}});
    fake.on(token_method, token_path, c.token.empty() ? granted : c.token.back());
    for (size_t i = 0; i + 1 < c.token.size(); ++i) fake.queue(token_method, token_path, c.token[i]);
    fake.on("POST", send_path, c.send.empty() ? answer(200, json::object()) : c.send.back());
    for (size_t i = 0; i + 1 < c.send.size(); ++i) fake.queue("POST", send_path, c.send[i]);
    const size_t before = fake.requests_to("POST", send_path).size();

    post(c.platform, id);
    const std::string turn = turn_of(id);
    ASSERT_FALSE(turn.empty());
    ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE inbound_message_id = ?1 AND state = 'done'",
                         turn),
              1);
    fake.release_stalls();
    const auto sent = fake.requests_to("POST", send_path);
    EXPECT_EQ(sent.size() - before, c.sends);
    const std::string row = row_of(id);
    EXPECT_EQ(row.rfind(c.row, 0), 0u) << row;
    EXPECT_NE(row.find(c.row_also), std::string::npos) << row;
    EXPECT_EQ(db.text("SELECT delivery_state FROM channel_turns WHERE inbound_message_id = ?1", turn),
              c.row == "success:" ? "delivered" : "failed");
    if (feishu && sent.size() - before > 1) {
      std::set<std::string> keys;
      for (size_t i = before; i < sent.size(); ++i) keys.insert(sent[i].json_body().value("uuid", std::string()));
      EXPECT_EQ(keys.size(), 1u) << "every try of one reply carries the same key";
    }
  }
  // No outbound row is left with a status of its own beside the table's.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE status NOT IN ('success', 'error') AND direction "
                     "= 'outbound'"),
            0);
}

// A platform nothing listens on refuses the connection before any byte of
// the reply left: tried again without a key, and taken once the platform is
// back. While it waits the row reads "error" with the failure and the next
// try.
TEST_F(ReplyOnce, ARefusedConnectionIsTriedAgainWithoutAKey) {
  set_reply_retries_for_testing(5, 400ms);
  fake.on("POST", kSalesmartlySend, answer(200, {{"res", "ok"}}));
  env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, fakes::FakeProvider::refused_origin());
  post("salesmartly", "s-refused");
  const std::string turn = turn_of("s-refused");
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE inbound_message_id = ?1 AND delivery_state = "
                          "'pending'",
                       turn),
            1);
  const std::string waiting_text =
      "error:Not sent yet (try 1 of 5 failed, trying again in 1 s): error sending request to ";
  std::string waiting = row_of("s-refused");
  for (int i = 0; i < 200 && waiting.rfind(waiting_text, 0) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    waiting = row_of("s-refused");
  }
  EXPECT_EQ(waiting.rfind(waiting_text, 0), 0u) << waiting;

  env::set_for_testing(channels::endpoints::kSalesmartlyApiBaseEnv, fake.origin());
  ASSERT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_turns WHERE inbound_message_id = ?1 AND delivery_state = "
                          "'delivered'",
                       turn),
            1);
  EXPECT_EQ(fake.requests_to("POST", kSalesmartlySend).size(), 1u);
  EXPECT_EQ(wait_count(1, "SELECT COUNT(*) FROM channel_messages WHERE direction = 'outbound' AND status = 'success' "
                          "AND error = ''"),
            1);
}
