// The window's command lanes with the real command table and handlers: Stop
// and reads answer at once while a synchronous command waits on a silent MCP
// server or on a recogniser that sleeps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

#include "fakes/fake_mcp_server.h"
#include "mcp/stdio_client.h"
#include "startup/register_commands.h"
#include "voice/voice_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// How long the slow command waits: far longer than any answer measured here.
constexpr auto kSlow = 6s;
/// What "at once" is allowed to take on a loaded machine; the order of the
/// answers is the real check.
constexpr auto kGenerous = 2s;

class LanesTest : public voice_test::StateTest {
 protected:
  void register_commands(app::CommandTable& table) override { startup::register_all_commands(table); }

  void SetUp() override {
    StateTest::SetUp();
    mcp::set_request_timeout_for_testing(kSlow);
    auto lanes = app::CommandLanes::start();
    ASSERT_TRUE(lanes.ok()) << lanes.error();
    lanes_ = lanes.take_value();
    window_ = std::make_unique<app::Dispatcher>(startup::build_command_table(), *app_, lanes_);
  }

  void TearDown() override {
    window_.reset();
    lanes_.reset();
    mcp::set_request_timeout_for_testing(std::nullopt);
    StateTest::TearDown();
  }

  /// Sends a command the way the window does; its answer is kept by `tag`.
  void send(const std::string& tag, const std::string& name, json args = json::object()) {
    ASSERT_TRUE(window_->invoke(name, args, [this, tag](Result<json> answer) {
      std::lock_guard lock(mutex_);
      answers_.emplace(tag, Answer{std::move(answer), Clock::now()});
      changed_.notify_all();
    }));
  }

  struct Answer {
    Result<json> value;
    Clock::time_point at;
  };

  Answer wait_for(const std::string& tag, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, limit, [&] { return answers_.contains(tag); })) << tag << " never answered";
    if (!answers_.contains(tag)) return Answer{fail("no answer"), Clock::now()};
    return answers_.at(tag);
  }

  bool answered(const std::string& tag) {
    std::lock_guard lock(mutex_);
    return answers_.contains(tag);
  }

  /// Sends Stop and a read while `slow` is still waiting, and checks that both
  /// answer first and at once.
  void expect_quick_answers_while(const std::string& slow) {
    ASSERT_FALSE(answered(slow)) << "the slow command ended before the measurement";
    const auto sent = Clock::now();
    send("stop", "cancel_generation", {{"requestId", "any"}});
    send("read", "list_sessions");
    for (const char* tag : {"stop", "read"}) {
      Answer answer = wait_for(tag);
      ASSERT_TRUE(answer.value.ok()) << tag << ": " << answer.value.error();
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(answer.at - sent);
      std::printf("%s answered in %lld ms while %s waited\n", tag, static_cast<long long>(took.count()), slow.c_str());
      EXPECT_LT(took, kGenerous) << tag;
    }
    EXPECT_FALSE(answered(slow)) << "Stop came only after the slow command";
    Answer ended = wait_for(slow);
    EXPECT_GT(ended.at, wait_for("stop").at);
    EXPECT_GT(ended.at, wait_for("read").at);
  }

  std::shared_ptr<app::CommandLanes> lanes_;
  std::unique_ptr<app::Dispatcher> window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Answer> answers_;
};

TEST_F(LanesTest, StopAnswersWhileAnMcpTestWaitsOnASilentServer) {
  const fs::path seen = data_dir() / "server-read.log";
  json input = {{"name", "silent"},     {"enabled", true},   {"transport", "stdio"}, {"command", "node"},
                {"argsJson", fakes::mcp_server_args({{"hang", {"initialize"}}, {"record", seen.string()}})},
                {"envJson", ""},        {"permissionLevel", "safe"}};
  auto created = invoke("create_mcp_server", {{"input", input}});
  ASSERT_TRUE(created.ok()) << created.error();

  send("mcp", "test_mcp_server", {{"id", created.value()["id"]}});
  // The server has the request and will never answer it.
  for (int i = 0; i < 2000 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(seen)) << "the server never started";
  expect_quick_answers_while("mcp");
  EXPECT_EQ(wait_for("mcp").value.value()["ok"], false);
}

TEST_F(LanesTest, StopAnswersWhileTheRecogniserSleeps) {
  fs::path bin = install_fake_runtime();
  install_tier("standard");
  voice_test::write_file(bin / "delay", "4");
  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  ASSERT_TRUE(invoke("sherpa_add_audio", {{"pcmBase64", "AAAAAAAA"}}).ok());

  send("recogniser", "sherpa_stop_session");
  for (int i = 0; i < 2000 && !fs::exists(bin / "calls.log"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(bin / "calls.log")) << "the recogniser never started";
  expect_quick_answers_while("recogniser");
  auto text = wait_for("recogniser").value;
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "heard 3 samples at 16000");
}

}  // namespace
