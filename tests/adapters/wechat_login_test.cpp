// The personal-WeChat QR login commands against a stand-in for the iLink
// interface, through the real dispatcher.
#include <gtest/gtest.h>

#include <thread>

#include "adapters/adapter_fixture.h"
#include "channels/credential_secrets.h"
#include "channels/wechat_personal_login.h"
#include "db/settings_store.h"
#include "fakes/fake_provider.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;
namespace login = wechat_personal_worker;

namespace {

class WechatLogin : public adapters_test::AdapterStateTest {
 protected:
  void SetUp() override {
    AdapterStateTest::SetUp();
    ilink_.on("POST", "/ilink/bot/getupdates", ScriptedResponse::stall());
    put_channel("ch_w", "wechat_personal", true,
                json({{"credentials", {{"apiBaseUrl", ilink_.origin() + "/ilink/bot/"}, {"keep", "me"}}}}).dump());
  }
  void TearDown() override {
    ilink_.release_stalls();
    login::set_scan_status_timeout_for_testing(std::nullopt);
    AdapterStateTest::TearDown();
  }

  Result<json> call(std::string_view name, std::string channel_id = "ch_w") {
    return invoke(login::register_login_commands, name, {{"channelId", channel_id}});
  }

  std::string stored(const std::string& sql) {
    auto db = state_->db.lock();
    return (*db)->query_row(sql, [](const sqlite::Statement& r) { return r.column_text(0); }).value_or("");
  }

  FakeProvider ilink_;
};

}  // namespace

TEST(WechatLoginStatus, NormalisesRawStatuses) {
  struct Case {
    const char* raw;
    const char* status;
  } cases[] = {{"scaned", "scanned"},   {"SCANNED", "scanned"}, {"success", "confirmed"}, {"Authorized", "confirmed"},
               {"timeout", "expired"},  {"expired", "expired"}, {"", "waiting"},          {"new", "waiting"}};
  for (const auto& c : cases) EXPECT_EQ(login::normalize_login_status(c.raw), c.status) << c.raw;
}

TEST(WechatLoginPaths, FirstUsableValue) {
  const json answer = json::parse(R"({"qrcode":"  ","qrCode":7,"data":{"url":"u"}})");
  EXPECT_EQ(login::first_text_at_paths(answer, {"qrcode", "qrCode", "data.url"}), "7");
  EXPECT_EQ(login::first_text_at_paths(answer, {"qrcode", "data.url"}), "u");
  EXPECT_FALSE(login::first_text_at_paths(answer, {"qrcode", "data.qrcode", "url"}));
}

TEST_F(WechatLogin, StartStoresTheLoginAndShowsTheContent) {
  ilink_.on("POST", "/ilink/bot/get_bot_qrcode", ScriptedResponse::json_answer(200, {{"data", {{"url", "QR-1"}}}}));
  auto started = call("start_wechat_personal_login", "  ch_w ");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ((*started)["qrcode"], "QR-1");
  EXPECT_EQ((*started)["message"], "Scan the QR code with WeChat and confirm authorization on your phone.");

  auto request = ilink_.requests_to("POST", "/ilink/bot/get_bot_qrcode").at(0);
  EXPECT_EQ(request.target, "/ilink/bot/get_bot_qrcode?bot_type=3");
  EXPECT_EQ(request.header("ilink-app-id"), "bot");
  EXPECT_EQ(request.header("ilink-app-clientversion"), "132099");
  EXPECT_EQ(request.body, R"({"local_token_list":[]})");

  json saved = json::parse(stored("SELECT value FROM app_settings WHERE key = 'wechat_personal_login:ch_w'"));
  EXPECT_EQ(saved["apiBaseUrl"], ilink_.origin());
  EXPECT_EQ(saved["qrcode"], "QR-1");
  EXPECT_EQ(saved["qrcodeContent"], "QR-1");
  EXPECT_TRUE(saved["startedAt"].is_number_integer());
}

TEST_F(WechatLogin, StartFailuresLeaveNothingStored) {
  EXPECT_EQ(call("start_wechat_personal_login", "nope").error(), "Save the WeChat Personal channel configuration first.");
  ilink_.queue("POST", "/ilink/bot/get_bot_qrcode", ScriptedResponse::json_answer(500, json::object()));
  EXPECT_EQ(call("start_wechat_personal_login").error(), "WeChat Personal QR code API returned HTTP 500 Internal Server Error");
  ilink_.queue("POST", "/ilink/bot/get_bot_qrcode", ScriptedResponse::json_answer(200, {{"qrcode", ""}}));
  EXPECT_EQ(call("start_wechat_personal_login").error(), "WeChat Personal QR code response is missing qrcode.");
  EXPECT_EQ(stored("SELECT count(*) FROM app_settings WHERE key LIKE 'wechat_personal_login:%'"), "0");
}

TEST_F(WechatLogin, StatusFollowsTheScanUntilATokenArrives) {
  EXPECT_EQ(call("get_wechat_personal_login_status").error(), "Generate a WeChat login QR code first.");
  ilink_.on("POST", "/ilink/bot/get_bot_qrcode", ScriptedResponse::json_answer(200, {{"qrcode", "tok-1"}}));
  ASSERT_TRUE(call("start_wechat_personal_login").ok());

  struct Case {
    json answer;
    const char* status;
    const char* message;
  } cases[] = {
      {{{"status", "SCANNED"}}, "scanned", "Scanned. Confirm authorization in WeChat on your phone."},
      {{{"state", "timeout"}}, "expired", "The QR code has expired. Generate a new one."},
      {{{"status", "confirmed"}}, "confirmed", "Waiting for WeChat scan confirmation."},
  };
  for (const auto& c : cases) {
    ilink_.queue("GET", "/ilink/bot/get_qrcode_status", ScriptedResponse::json_answer(200, c.answer));
    auto status = call("get_wechat_personal_login_status");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ((*status)["status"], c.status);
    EXPECT_EQ((*status)["message"], c.message);
    EXPECT_TRUE((*status)["accountName"].is_null());
  }
  EXPECT_EQ(ilink_.requests_to("GET", "/ilink/bot/get_qrcode_status").at(0).target,
            "/ilink/bot/get_qrcode_status?qrcode=tok-1");
  EXPECT_EQ(stored("SELECT status FROM channels WHERE id = 'ch_w'"), "idle");

  // A status request that runs out of time is an answer, not a failure.
  login::set_scan_status_timeout_for_testing(300ms);
  ilink_.queue("GET", "/ilink/bot/get_qrcode_status", ScriptedResponse::stall());
  auto waiting = call("get_wechat_personal_login_status");
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ((*waiting)["status"], "waiting");
}

TEST_F(WechatLogin, ConfirmationSavesTheSealedTokenAndStartsTheWorker) {
  ilink_.on("POST", "/ilink/bot/get_bot_qrcode", ScriptedResponse::json_answer(200, {{"qrcode", "tok-1"}}));
  ASSERT_TRUE(call("start_wechat_personal_login").ok());
  ilink_.queue("GET", "/ilink/bot/get_qrcode_status",
               ScriptedResponse::json_answer(200, {{"data", {{"bot_token", "BOT-SECRET"}, {"nickname", " Ann "}}}}));
  auto confirmed = call("get_wechat_personal_login_status");
  ASSERT_TRUE(confirmed.ok()) << confirmed.error();
  EXPECT_EQ((*confirmed)["status"], "confirmed");
  EXPECT_EQ((*confirmed)["message"], "WeChat scan authorization succeeded and login credentials were saved.");
  EXPECT_EQ((*confirmed)["accountName"], "Ann");

  const std::string stored_config = stored("SELECT config_json FROM channels WHERE id = 'ch_w'");
  EXPECT_EQ(stored_config.find("BOT-SECRET"), std::string::npos) << "the bot token must be stored sealed";
  EXPECT_EQ(stored("SELECT status FROM channels WHERE id = 'ch_w'"), "connected");
  std::string opened;
  {
    auto db = state_->db.lock();
    opened = channels::open_config_json(**db, stored_config).value_or("");
  }
  json credentials = json::parse(opened)["credentials"];
  EXPECT_EQ(credentials["botToken"], "BOT-SECRET");
  EXPECT_EQ(credentials["accountName"], "Ann");
  EXPECT_EQ(credentials["apiBaseUrl"], ilink_.origin());
  EXPECT_EQ(credentials["keep"], "me");

  // The restarted worker polls iLink with the saved token.
  for (int i = 0; i < 200 && ilink_.requests_to("POST", "/ilink/bot/getupdates").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  auto polls = ilink_.requests_to("POST", "/ilink/bot/getupdates");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].header("authorization"), "Bearer BOT-SECRET");

  // From now on the status is answered without asking iLink, even without a
  // login state.
  {
    auto db = state_->db.lock();
    ASSERT_TRUE((*db)->execute("DELETE FROM app_settings WHERE key = 'wechat_personal_login:ch_w'").ok());
  }
  const size_t asked = ilink_.requests_to("GET", "/ilink/bot/get_qrcode_status").size();
  auto again = call("get_wechat_personal_login_status");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["message"], "WeChat Personal login credentials are saved.");
  EXPECT_EQ((*again)["accountName"], "Ann");
  EXPECT_EQ(ilink_.requests_to("GET", "/ilink/bot/get_qrcode_status").size(), asked);
}
