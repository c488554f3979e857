// The two worker launchers: which configurations start a worker, what stays
// running when a configuration cannot be read, the iLink addresses, and the
// Feishu worker's output filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include "adapters/adapter_fixture.h"
#include "app/worker_slot.h"
#include "channels/feishu_long_connection.h"
#include "channels/wechat_personal_worker.h"
#include "channels/worker_launch.h"
#include "channels/worker_token.h"
#include "fakes/fake_provider.h"
#include "platform/env.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;
using testing::HasSubstr;

namespace {

class Launchers : public adapters_test::AdapterStateTest {
 protected:
  void SetUp() override {
    AdapterStateTest::SetUp();
    ilink_.on("POST", "/ilink/bot/getupdates", ScriptedResponse::stall());
  }
  void TearDown() override {
    ilink_.release_stalls();
    AdapterStateTest::TearDown();
  }

  // The launch's own log lines, as printed to standard error.
  std::string launch_wechat() {
    testing::internal::CaptureStderr();
    wechat_personal_worker::run_worker(*handle_, *state_);
    return testing::internal::GetCapturedStderr();
  }
  std::string launch_feishu() {
    testing::internal::CaptureStderr();
    feishu_long_connection::run_worker(*handle_, *state_);
    return testing::internal::GetCapturedStderr();
  }

  FakeProvider ilink_;
};

}  // namespace

TEST(IlinkAddresses, RootWithOrWithoutTheBotPath) {
  for (const std::string suffix : {"", "/", "/ilink/bot", "/ilink/bot/", "//"})
    EXPECT_EQ(wechat_personal_worker::ilink_bot_base({{"apiBaseUrl", " https://h.example" + suffix + " "}}),
              "https://h.example/ilink/bot")
        << suffix;
  EXPECT_EQ(wechat_personal_worker::ilink_api_root({{"apiBaseUrl", 5}}), "https://ilinkai.weixin.qq.com");
}

TEST(FeishuOutputFilter, DropsNoiseAndKeepsTheRest) {
  namespace f = feishu_long_connection;
  EXPECT_EQ(f::filter_output_line("   [worker info] [ws] ws client ready  "), "[worker info] [ws] ws client ready");
  for (const char* noise : {"", "   ", "(node:1) [DEP0169] DeprecationWarning: `url.parse()` behavior",
                            "(Use `node --trace-deprecation ...` to show where the warning was created)", "]",
                            "'[ws]',", "' -> \\n' +", "[worker info] ["})
    EXPECT_FALSE(f::filter_output_line(noise)) << noise;
  EXPECT_EQ(f::filter_output_line("'        Receive events/callbacks through persistent connection(x)' +"),
            "[worker info] Persistent connection is enabled; event subscription mode is Receive events/callbacks "
            "through persistent connection.");
}

TEST_F(Launchers, WechatWorkerStartsOnlyWhenLoggedIn) {
  put_channel("ch_w", "wechat_personal", true, "  ");
  EXPECT_THAT(launch_wechat(), HasSubstr("[KR::wechat_personal INFO] not started: channel is disabled, missing, or not logged in"));
  EXPECT_FALSE(state_->wechat_personal_worker->pid());

  put_channel("ch_w", "wechat_personal", true, R"({"botToken":5})");
  launch_wechat();
  EXPECT_FALSE(state_->wechat_personal_worker->pid());

  // A token at the top level serves as the credentials. The worker gets it,
  // and the token of the local routes, on its standard input: it polls with
  // the one and posts with the other, and neither is in its environment.
  put_channel("ch_w", "wechat_personal", true,
              json({{"botToken", " tok-0123456789 "}, {"apiBaseUrl", ilink_.origin() + "/ilink/bot/"}}).dump());
  FakeProvider local;
  local.on("POST", "/channels/wechat-personal",
           ScriptedResponse::json_answer(200, {{"status", "ignored"}, {"reason", "test"}}));
  env::set_for_testing(channels::workers::kWebhookOriginEnv, local.origin());
  ilink_.queue("POST", "/ilink/bot/getupdates",
               ScriptedResponse::json_answer(
                   200, {{"ret", 0},
                         {"msgs", json::array({{{"from_user_id", "u1"}, {"context_token", "c"}, {"message_id", "m1"},
                                                {"item_list", json::array({{{"type", 1},
                                                                            {"text_item", {{"text", "hi"}}}}})}}})}}));
  EXPECT_THAT(launch_wechat(), HasSubstr("[KR::wechat_personal INFO] worker started"));
  auto pid = state_->wechat_personal_worker->pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "workers" / "wechat-personal-worker.mjs"));
  ASSERT_TRUE(local.wait_for_requests(1, 20000ms)) << "the worker never posted the message";
  auto polls = ilink_.requests_to("POST", "/ilink/bot/getupdates");
  ASSERT_FALSE(polls.empty());
  EXPECT_EQ(polls[0].header("authorization"), "Bearer tok-0123456789");
  EXPECT_TRUE(channel_server::worker_token_matches(local.requests().front().header("x-veltrin-worker-token").value_or("")));
  const auto environment = adapters_test::environment_of(*pid);
  EXPECT_FALSE(environment.empty());
  EXPECT_THAT(adapters_test::entries_holding(environment, {"tok-0123456789", channel_server::worker_token()}),
              testing::IsEmpty());

  // An unreadable configuration leaves the running worker alone.
  put_channel("ch_w", "wechat_personal", true, "{not json");
  EXPECT_THAT(launch_wechat(),
              HasSubstr("[KR::wechat_personal WARN] restart failed: WeChat Personal channel config must be valid JSON."));
  EXPECT_EQ(state_->wechat_personal_worker->pid(), pid);

  // Disabling stops it.
  put_channel("ch_w", "wechat_personal", false, json({{"botToken", "tok"}}).dump());
  EXPECT_THAT(launch_wechat(), HasSubstr("INFO] not started: channel is disabled, missing, or not logged in"));
  EXPECT_FALSE(state_->wechat_personal_worker->pid());
}

TEST_F(Launchers, FeishuWorkerNeedsItsCredentials) {
  EXPECT_THAT(launch_feishu(), HasSubstr("[KR::feishu_ws INFO] not started: feishu channel is disabled or missing"));
  put_channel("ch_f", "feishu", true, " ");
  EXPECT_THAT(launch_feishu(), HasSubstr("[KR::feishu_ws WARN] restart failed: Missing channel configuration item appId"));
  put_channel("ch_f", "feishu", true, R"({"credentials":"text","appId":"a","appSecret":" "})");
  EXPECT_THAT(launch_feishu(), HasSubstr("restart failed: Missing channel configuration item appSecret"));
  EXPECT_FALSE(state_->feishu_worker->pid());
}

// The application secret, the verification token, the encrypt key and the
// worker token reach the worker on its standard input and nowhere else in
// what /proc shows of it; the application id stays in its environment.
TEST_F(Launchers, FeishuWorkerGetsItsSecretsOnlyOnItsInput) {
  FakeProvider platform;
  platform.on("POST", "/callback/ws/endpoint",
              ScriptedResponse::json_answer(200, json{{"code", 1000040345}, {"msg", "app not found"}}));
  put_channel("ch_f", "feishu", true,
              json({{"credentials",
                     {{"appId", "cli_a1b2c3d4e5f60718"},
                      {"appSecret", "app-secret-0123"},
                      {"verificationToken", "verify-0123"},
                      {"encryptKey", "encrypt-0123"}}}})
                  .dump());
  // The script reads the platform's address from the environment it
  // inherits, so this one variable is set for real, around the launch only.
  ASSERT_EQ(::setenv("VELTRIN_FEISHU_DOMAIN", platform.origin().c_str(), 1), 0);
  const std::string launched = launch_feishu();
  ::unsetenv("VELTRIN_FEISHU_DOMAIN");
  EXPECT_THAT(launched, HasSubstr("[KR::feishu_ws INFO] worker started"));
  auto pid = state_->feishu_worker->pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(platform.wait_for_requests(1, 30000ms)) << "the worker never asked for its connection";
  const json body = platform.requests().front().json_body();
  EXPECT_EQ(body["AppID"], "cli_a1b2c3d4e5f60718");
  EXPECT_EQ(body["AppSecret"], "app-secret-0123");
  const auto environment = adapters_test::environment_of(*pid);
  EXPECT_THAT(environment, testing::Contains("FEISHU_APP_ID=cli_a1b2c3d4e5f60718"));
  EXPECT_THAT(adapters_test::entries_holding(
                  environment, {"app-secret-0123", "verify-0123", "encrypt-0123", channel_server::worker_token()}),
              testing::IsEmpty());
}

// A new worker that cannot be launched must not cost the one that runs: the
// preparation comes first, and only its success stops the old worker.
TEST(RestartInSlot, TheOldWorkerStopsOnlyOnceTheNewOneCanStart) {
  WorkerSlot slot("feishu_ws");
  auto child = process::Child::start(process::Command({"sleep", "30"}),
                                     {process::Stdio::Null, process::Stdio::Null, process::Stdio::Null});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(slot.replace(std::move(child.value())).ok());
  const auto running = slot.pid();
  ASSERT_TRUE(running);
  std::mutex serial;
  int starts = 0;
  auto start = [&]() -> Status {
    ++starts;
    return {};
  };

  testing::internal::CaptureStderr();
  channels::workers::restart_in_slot("feishu_ws", serial, &slot, true, "absent", start,
                                     []() -> Status { return fail("node was not found"); });
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("restart failed: node was not found"));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(slot.pid(), running);

  channels::workers::restart_in_slot("feishu_ws", serial, &slot, true, "absent", start, []() -> Status { return {}; });
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(slot.pid());
  EXPECT_NE(::kill(*running, 0), 0);  // stopped and reaped
}
