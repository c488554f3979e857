// The window's command lanes with the real command table and handlers: Stop
// and reads answer at once while a synchronous command waits on a silent MCP
// server or on a recogniser that sleeps, and a late MCP answer never undoes
// what was called after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

/// Whether `file` holds `text` yet, waiting (bounded) for it.
bool wait_for_text(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An MCP answer that comes late is written only where it undoes nothing the
// page called meanwhile: switching the server off stays off (a test that
// enables writes nothing; a refresh, which leaves the switch alone, still
// mirrors the tools), and an edit followed by another refresh keeps that
// refresh's tools. With nothing called after it, the answer is written as
// before.
TEST_F(LanesTest, ALateMcpAnswerUndoesNoLaterCall) {
  const std::vector<std::string> slow_tools = {"argv", "echo", "env", "pids"};
  auto server_input = [](const json& script) {
    return json{{"name", "slow"},    {"enabled", false},  {"transport", "stdio"},    {"command", "node"},
                {"argsJson", fakes::mcp_server_args(script)}, {"envJson", ""}, {"permissionLevel", "safe"}};
  };
  struct Case {
    std::string name;
    std::string command;
    std::function<void(const std::string& tag, const std::string& id)> later;
    bool enabled_after;
    std::vector<std::string> tools_after;
    bool written;
  };
  auto switch_off = [this](const std::string& tag, const std::string& id) {
    send(tag, "set_mcp_server_enabled", {{"id", id}, {"enabled", false}});
    ASSERT_TRUE(wait_for(tag).value.ok());
  };
  auto edit_and_refresh = [&, this](const std::string& tag, const std::string& id) {
    json fresh = {{"tools", json::array({{{"name", "fresh"}, {"description", "A fresh tool"}}})}};
    send(tag + "edit", "update_mcp_server", {{"id", id}, {"input", server_input(fresh)}});
    ASSERT_TRUE(wait_for(tag + "edit").value.ok());
    send(tag + "refresh", "refresh_mcp_server_tools", {{"id", id}});
    auto refreshed = wait_for(tag + "refresh").value;
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  };
  const Case cases[] = {
      {"enable, then off", "test_enable_refresh_mcp_server", switch_off, false, {}, false},
      {"refresh, then off", "refresh_mcp_server_tools", switch_off, false, slow_tools, true},
      {"refresh, then edit and refresh", "refresh_mcp_server_tools", edit_and_refresh, false, {"fresh"}, false},
      {"enable alone", "test_enable_refresh_mcp_server", nullptr, true, slow_tools, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "case" + std::to_string(++n) + " ";
    const fs::path gate = data_dir() / (tag + "gate");
    const fs::path seen = data_dir() / (tag + "seen.log");
    json script = {{"holdUntil", {{"tools/list", gate.string()}}}, {"record", seen.string()}};
    auto created = invoke("create_mcp_server", {{"input", server_input(script)}});
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = created.value()["id"];

    send(tag + "slow", c.command, {{"id", id}});
    // The command has left its lane once the server has been asked.
    ASSERT_TRUE(wait_for_text(seen, "tools/list"));
    if (c.later) c.later(tag, id);
    std::ofstream(gate) << "go";
    auto slow = wait_for(tag + "slow").value;

    auto server = invoke("list_mcp_servers");
    ASSERT_TRUE(server.ok());
    bool enabled = false;
    for (const auto& row : *server) {
      if (row["id"] == id) enabled = row["enabled"];
    }
    EXPECT_EQ(enabled, c.enabled_after);
    auto mirrored = invoke("list_mcp_server_tools", {{"id", id}});
    ASSERT_TRUE(mirrored.ok()) << mirrored.error();
    std::vector<std::string> tools;
    for (const auto& view : *mirrored) tools.push_back(view["name"]);
    EXPECT_EQ(tools, c.tools_after);
    if (c.written) {
      ASSERT_TRUE(slow.ok()) << slow.error();
    } else {
      ASSERT_FALSE(slow.ok()) << "the late answer was written";
      EXPECT_EQ(slow.error(), "The MCP server slow was changed while its tools were being listed; nothing was written.");
    }
    ASSERT_TRUE(invoke("delete_mcp_server", {{"id", id}}).ok());
  }
}

}  // namespace
