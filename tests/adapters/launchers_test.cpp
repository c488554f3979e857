// The two worker launchers: which configurations start a worker, what stays
// running when a configuration cannot be read, the iLink addresses, and the
// Feishu worker's output filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <thread>

#include "adapters/adapter_fixture.h"
#include "app/worker_slot.h"
#include "channels/feishu_long_connection.h"
#include "channels/wechat_personal_worker.h"
#include "channels/worker_launch.h"
#include "fakes/fake_provider.h"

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

  // A token at the top level serves as the credentials.
  put_channel("ch_w", "wechat_personal", true,
              json({{"botToken", " tok "}, {"apiBaseUrl", ilink_.origin() + "/ilink/bot/"}}).dump());
  EXPECT_THAT(launch_wechat(), HasSubstr("[KR::wechat_personal INFO] worker started"));
  auto pid = state_->wechat_personal_worker->pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "workers" / "wechat-personal-worker.mjs"));
  for (int i = 0; i < 400 && ilink_.requests_to("POST", "/ilink/bot/getupdates").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  auto polls = ilink_.requests_to("POST", "/ilink/bot/getupdates");
  ASSERT_FALSE(polls.empty()) << "the worker never polled";
  EXPECT_EQ(polls[0].header("authorization"), "Bearer tok");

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

// A new worker that cannot be launched must not cost the one that runs: the
// preparation comes first, and only its success stops the old worker.
TEST(RestartInSlot, TheOldWorkerStopsOnlyOnceTheNewOneCanStart) {
  WorkerSlot slot("test_worker");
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
  channels::workers::restart_in_slot("test_worker", serial, &slot, true, "absent", start,
                                     []() -> Status { return fail("node was not found"); });
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("restart failed: node was not found"));
  EXPECT_EQ(starts, 0);
  EXPECT_EQ(slot.pid(), running);

  channels::workers::restart_in_slot("test_worker", serial, &slot, true, "absent", start, []() -> Status { return {}; });
  EXPECT_EQ(starts, 1);
  EXPECT_FALSE(slot.pid());
  EXPECT_NE(::kill(*running, 0), 0);  // stopped and reaped
}
