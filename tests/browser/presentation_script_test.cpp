// The deck tools' script protocol: reading the result line, and real runs of
// the stand-in scripts in tests/fakes/presentation (payload, working folder,
// failures, time-out and cancellation).
#include "skills/builtins/presentation_script.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_http_server.h"
#include "app/generation_registry.h"
#include "builtin_fixture.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "sandbox/confinement.h"

namespace {

using namespace skills::builtins;
using browser_test::BuiltinTest;
namespace fs = std::filesystem;

TEST(ToolScriptResult, TheLastNonBlankLineIsTheAnswer) {
  struct Case {
    std::string output;
    bool ok;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"progress 1\nprogress 2\n{\"ok\":true,\"message\":\"deck written\"}\n\n\n", true, "deck written"},
      {"{\"ok\":true,\"message\":\"\"}\r\n \t\r\n", true, ""},
      {"  {\"ok\": true, \"extra\": [1]}  ", true, "Tool completed successfully."},
      {"{\"ok\":true,\"message\":null}", true, "Tool completed successfully."},
      {"{\"ok\":false,\"error\":\"no slides\"}", false, "no slides"},
      {"{\"ok\":false,\"message\":\"ignored\"}", false, "Tool execution failed."},
      {"", false, "Tool script did not return a result."},
      {"\n \n\r\n", false, "Tool script did not return a result."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = parse_tool_script_result(c.output, false);
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    EXPECT_EQ(result.ok() ? result.value() : result.error(), c.expected);
  }

  auto zh_ok = parse_tool_script_result("{\"ok\":true}", true);
  ASSERT_TRUE(zh_ok.ok());
  EXPECT_EQ(zh_ok.value(), "工具执行成功");
  auto zh_failed = parse_tool_script_result("{\"ok\":false}", true);
  ASSERT_FALSE(zh_failed.ok());
  EXPECT_EQ(zh_failed.error(), "工具执行失败");
}

TEST(ToolScriptResult, AnUnreadableLineRepeatsTheWholeOutput) {
  struct Case {
    std::string output;
    std::string reason;  // the reader's text between the label and the output
  };
  const std::vector<Case> cases = {
      {"step 1\nall good\n\n", ""},
      {"{\"message\":\"x\"}", "missing field `ok`"},
      {"{\"ok\":\"yes\"}", "invalid type for `ok`: string \"yes\", expected a boolean"},
      {"{\"ok\":true,\"message\":5}", "invalid type for `message`: integer `5`, expected a string or null"},
      {"{\"ok\":true,\"ok\":false}", "duplicate field `ok`"},
      {"[true]", "invalid type: an array, expected struct ToolScriptResult"},
      {"{\"ok\":true} trailing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto result = parse_tool_script_result(c.output, false);
    ASSERT_FALSE(result.ok()) << result.value();
    const std::string& error = result.error();
    EXPECT_TRUE(error.starts_with("Tool script returned an unparseable result: ")) << error;
    EXPECT_TRUE(error.ends_with("\n" + c.output)) << error;
    if (!c.reason.empty()) {
      EXPECT_NE(error.find(": " + c.reason + "\n"), std::string::npos) << error;
    }
  }
}

/// The stand-in scripts placed where the tools look for them.
class ScriptTest : public BuiltinTest {
 protected:
  void SetUp() override {
    BuiltinTest::SetUp();
    fs::create_directories(project() / "scripts" / "skills");
    for (std::string_view name : {"pptx_tools.mjs", "pptx_template_fill.py"}) {
      // Copied, not linked: the scripts run confined to their own folder.
      fs::copy_file(browser_test::fakes_dir() / "presentation" / std::string(name),
                    project() / "scripts" / "skills" / std::string(name));
    }
  }

  /// The stand-in's echo: what it read on standard input and its folder.
  static json echoed(const Result<std::string>& answer) {
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? json::parse(answer.value()) : json::object();
  }
};

TEST_F(ScriptTest, PayloadGoesCompactAndSortedToTheScriptInTheWorkspace) {
  json payload = {{"zeta", {{"b", 1}, {"a", "ü"}}}, {"action", "generate"}, {"slides", json::array({"one"})}};
  json got = echoed(run_presentation_script(payload, root(), "req", false));
  EXPECT_EQ(got["stdin"], R"({"action":"generate","slides":["one"],"zeta":{"a":"ü","b":1}})");
  EXPECT_EQ(got["cwd"], root().string());

  json filled = echoed(run_template_fill_script(json{{"b", 2}, {"a", 1}}, root(), "req", false));
  EXPECT_EQ(filled["stdin"], R"({"a":1,"b":2})");
  EXPECT_EQ(filled["cwd"], root().string());
}

TEST_F(ScriptTest, MissingScriptsAndFailingScriptsAreReported) {
  auto failed = run_presentation_script(json{{"stubMode", "fail"}}, root(), "req", false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "the deck could not be built");

  // A non-zero exit is the runner's failure; the answer line is not read.
  auto exited = run_presentation_script(json{{"stubMode", "exit1"}}, root(), "req", false);
  ASSERT_FALSE(exited.ok());
  EXPECT_TRUE(exited.error().starts_with("Command failed: node " + project().string() +
                                         "/scripts/skills/pptx_tools.mjs\nExit code: 1\nstdout:\n"))
      << exited.error();

  // Output past the runner's limit ends with its note, which is no answer.
  auto flooded = run_presentation_script(json{{"stubMode", "flood"}}, root(), "req", false);
  ASSERT_FALSE(flooded.ok());
  EXPECT_TRUE(flooded.error().starts_with("Tool script returned an unparseable result: ")) << flooded.error();
  EXPECT_TRUE(flooded.error().ends_with("\n...output truncated...")) << flooded.error().substr(0, 200);

  // A removed script comes back from the program's own copy.
  fs::remove(project() / "scripts" / "skills" / "pptx_tools.mjs");
  auto restored = run_presentation_script(json::object(), root(), "req", false);
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error(), "Unknown action: undefined");
  EXPECT_TRUE(fs::is_regular_file(project() / "scripts" / "skills" / "pptx_tools.mjs"));

  // Where nothing can be written the answer names the place looked at.
  dir.write("data/blocked", "a file where a folder would be");
  env::set_for_testing("XDG_DATA_HOME", (dir.path() / "data" / "blocked").string());
  auto missing = run_presentation_script(json::object(), root(), "req", true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "找不到 PPTX 工具脚本：" + (project() / "scripts/skills/pptx_tools.mjs").string());
  auto missing_template = run_template_fill_script(json::object(), root(), "req", false);
  ASSERT_FALSE(missing_template.ok());
  EXPECT_EQ(missing_template.error(),
            "Could not find PPTX template script: " + (project() / "scripts/skills/pptx_template_fill.py").string());
}

TEST_F(ScriptTest, TheTemplateScriptRunsUnderWhicheverPythonAnswers) {
  // Only "python" on the search path: the probe falls through to it.
  fs::path bin = dir.path() / "python-only";
  fs::create_directories(bin);
  auto python3 = process::find_program("python3");
  ASSERT_TRUE(python3.ok());
  fs::create_symlink(fs::canonical(*python3), bin / "python");
  put_on_path(bin, true);
  json got = echoed(run_template_fill_script(json{{"a", 1}}, root(), "req", false));
  EXPECT_EQ(got["stdin"], R"({"a":1})");

  // Neither: python3 is started anyway and its start failure is the answer.
  put_on_path(dir.path() / "no-python", true);
  auto none = run_template_fill_script(json{{"a", 1}}, root(), "req", false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Failed to start command: python3 No such file or directory (os error 2)");
}

// The process whose arguments hold `mark`, as this process sees it.
std::optional<pid_t> process_marked(const std::string& mark) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = tools_test::read_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.starts_with("sleep ") && line.find(" " + mark + " ") != std::string::npos) return pid_t(std::stoi(name));
  }
  return std::nullopt;
}

TEST_F(ScriptTest, TimeOutAndCancellationKillTheScriptAndItsChildren) {
  // The script writes the file once its sleeper runs; the sleeper is found
  // by the mark in its arguments, since a run may number its processes in
  // a namespace of its own.
  fs::path pid_file = root() / "sleeper.pid";
  const std::string mark = "0.00" + std::to_string(::getpid());
  json payload = {{"stubMode", "hang"}, {"pidFile", pid_file.string()}, {"mark", mark}};
  auto sleeper = [&]() -> std::optional<pid_t> {
    if (!tools_test::wait_for_pid(pid_file)) return std::nullopt;
    std::optional<pid_t> found;
    tools_test::eventually([&] { return (found = process_marked(mark)).has_value(); }, std::chrono::seconds(5));
    return found;
  };
  // The grandchild is looked for while the script still runs.
  std::optional<pid_t> grandchild;
  std::thread watcher([&] { grandchild = sleeper(); });
  // Long enough for node to start its sleeper on a busy machine.
  auto timed_out = run_presentation_script(payload, root(), "req", false, 4);
  watcher.join();
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Command timed out (4 seconds): node");
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(tools_test::eventually([&] { return !process_marked(mark); }));
  if (auto left = process_marked(mark)) ::kill(*left, SIGKILL);

  fs::remove(pid_file);
  const std::string request = "req-deck-" + ids::new_uuid();
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok());
  std::thread canceller([&] {
    grandchild = sleeper();
    if (grandchild) (void)chat::cancel_generation(request);
  });
  auto cancelled = run_presentation_script(payload, root(), request, false);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), "Generation cancelled.");
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(tools_test::eventually([&] { return !process_marked(mark); }));
  if (auto left = process_marked(mark)) ::kill(*left, SIGKILL);
}

// The deck scripts' run may make Unix stream sockets and listen (Chromium
// dies without its single-instance socket) but connect with none: not its
// own, not one of the user's it can see, not a TCP port on this machine. In
// both modes; nothing reaches the test's listeners.
TEST_F(ScriptTest, TheRunListensOnItsOwnSocketButConnectsNowhere) {
  if (!confinement::available()) GTEST_SKIP() << "no kernel confinement here: " << confinement::missing_layers();
  // In the scripts' folder, which the run can read (and so find in its root).
  const fs::path outside = project() / "scripts" / "skills" / "user.sock";
  int unix_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un unix_address{};
  unix_address.sun_family = AF_UNIX;
  ASSERT_LT(outside.native().size(), sizeof unix_address.sun_path);
  std::strcpy(unix_address.sun_path, outside.c_str());
  ASSERT_EQ(::bind(unix_listener, reinterpret_cast<sockaddr*>(&unix_address), sizeof unix_address), 0);
  ASSERT_EQ(::listen(unix_listener, 4), 0);
  support::RecordingHttpServer tcp("");
  ASSERT_NE(tcp.port(), 0);

  std::vector<std::optional<bool>> modes = {false};
  if (confinement::namespaces_available()) modes.insert(modes.begin(), std::nullopt);
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode ? "fallback" : "namespaces");
    confinement::set_namespaces_for_testing(mode);
    json got = echoed(run_presentation_script(
        json{{"stubMode", "sockets"}, {"outsideSocket", outside.string()}, {"tcpPort", tcp.port()}}, root(), "req",
        false));
    confinement::set_namespaces_for_testing(std::nullopt);
    EXPECT_EQ(got.value("listen", ""), "ok") << got.dump();
    for (const char* refused : {"connectOwn", "connectOutside", "connectTcp"}) {
      EXPECT_EQ(got.value(refused, ""), "EACCES") << refused << ": " << got.dump();
    }
    fs::remove(root() / "own.sock");
  }
  EXPECT_LT(::accept(unix_listener, nullptr, nullptr), 0) << "the user's socket was reached";
  EXPECT_TRUE(tcp.requests().empty());
  ::close(unix_listener);
}

}  // namespace
