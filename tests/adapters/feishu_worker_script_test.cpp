// The Feishu long-connection worker as the program carries it: one bundled
// script written into a data folder with no packages anywhere near it, run by
// real node against a stand-in for the open platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "adapters/adapter_fixture.h"
#include "channels/feishu_long_connection.h"
#include "channels/worker_launch.h"
#include "channels/worker_scripts.h"
#include "fakes/fake_provider.h"
#include "platform/process.h"

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using namespace std::chrono_literals;

namespace {

// Nothing may lead node to packages outside the data folder or the traffic
// to a proxy instead of the stand-in.
const std::vector<std::pair<std::string, std::optional<std::string>>> kIsolated = {
    {"NODE_PATH", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
    {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt},
    {"all_proxy", std::nullopt}};

// The settings are checked in the order they are read, the environment's and
// the secrets on standard input alike, and only the first missing one is
// named.
TEST(FeishuWorkerScript, ExitsWithCode2NamingOnlyTheFirstMissingSetting) {
  const auto dir = adapters_test::make_temp_dir();
  auto script = worker_scripts::prepare(feishu_long_connection::kScriptName, dir);
  ASSERT_TRUE(script.ok()) << script.error();
  struct Case {
    std::optional<std::string> app_id;
    std::optional<std::string> input;
    std::string error;
  };
  const Case cases[] = {
      {" ", R"({"appSecret":"s"})", "missing required environment variable: FEISHU_APP_ID\n"},
      {"cli_1", "", "missing required setting on standard input: appSecret\n"},
      {"cli_1", R"({"appSecret":7})", "missing required setting on standard input: appSecret\n"},
      {"cli_1", "[\"s\"]\n", "settings on standard input are not a JSON object\n"},
      // Standard input on the null device, as the launcher used to give it.
      {"cli_1", std::nullopt, "missing required setting on standard input: appSecret\n"},
  };
  for (const Case& test : cases) {
    process::Command c({"node", script->string()});
    c.env = kIsolated;
    c.env.insert(c.env.end(), {{"FEISHU_APP_ID", test.app_id}, {"VELTRIN_FEISHU_WEBHOOK_URL", std::nullopt}});
    process::RunOptions options;
    options.stdin_text = test.input;
    options.timeout = 20000ms;
    auto ran = process::run(c, options);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->status.code, 2) << test.error;
    EXPECT_EQ(ran->stderr_bytes, test.error);
  }
  std::filesystem::remove_all(dir);
}

TEST(FeishuWorkerScript, StartsWithNoPackagesAndAsksThePlatformForItsConnection) {
  const auto dir = adapters_test::make_temp_dir();
  auto script = worker_scripts::prepare(feishu_long_connection::kScriptName, dir);
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_EQ(script->parent_path(), dir / "workers");
  // Nothing beside the script: the SDK must be inside it.
  size_t entries = 0;
  for (auto walk = std::filesystem::recursive_directory_iterator(dir); walk != decltype(walk)(); ++walk) ++entries;
  EXPECT_EQ(entries, 2u);  // workers/ and the script

  FakeProvider platform;
  platform.on("POST", "/callback/ws/endpoint",
              ScriptedResponse::json_answer(200, json{{"code", 1000040345}, {"msg", "app not found"}}));
  process::Command c({"node", script->string()});
  c.cwd = dir;
  c.env = kIsolated;
  c.env.insert(c.env.end(), {{"FEISHU_APP_ID", "cli_0123456789abcdef"},
                             {"VELTRIN_FEISHU_WEBHOOK_URL", "http://127.0.0.1:9/channels/feishu"},
                             {"VELTRIN_FEISHU_DOMAIN", platform.origin()}});
  auto child = channels::workers::start_with_secrets(c, json{{"appSecret", "secret-1"}},
                                                     {process::Stdio::Pipe, process::Stdio::Null, process::Stdio::Null});
  ASSERT_TRUE(child.ok()) << child.error();
  const bool asked = platform.wait_for_requests(1, 30000ms);
  const auto environment = adapters_test::environment_of(child->pid());
  (void)child->kill();
  (void)child->wait();
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(asked);
  const auto request = platform.requests().front();
  EXPECT_EQ(request.path, "/callback/ws/endpoint");
  const json body = json::parse(request.body);
  EXPECT_EQ(body["AppID"], "cli_0123456789abcdef");
  EXPECT_EQ(body["AppSecret"], "secret-1");
  EXPECT_FALSE(environment.empty());
  EXPECT_THAT(adapters_test::entries_holding(environment, {"secret-1"}), testing::IsEmpty());
}

}  // namespace
