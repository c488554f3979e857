#include "skills/builtins/shell_command.h"

#include <sys/stat.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/generation_registry.h"
#include "fakes/fake_provider.h"
#include "fsshell_fixture.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "sandbox/confinement.h"
#include "skills/command_runner.h"

namespace {

using fsshell_test::WorkspaceTest;
using namespace skills::builtins;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using ShellRun = WorkspaceTest;

json shell(const std::string& command, json args = json::array(), json cwd = nullptr) {
  json arguments{{"command", command}, {"args", std::move(args)}};
  if (!cwd.is_null()) arguments["cwd"] = std::move(cwd);
  return arguments;
}

TEST_F(ShellRun, ReportsTheCommandItsFolderExitCodeAndBothStreams) {
  const std::string base = root().string();
  struct Case {
    json arguments;
    bool is_zh;
    std::string report;     // the whole report up to its standard error
    std::string error_has;  // in the standard error (the program's own words)
  };
  const std::vector<Case> cases = {
      {shell("pwd", json::array(), "sub"), false,
       "Command: pwd \nWorking directory: " + base + "/sub\nExit code: 0\nstdout:\n" + base +
           "/sub\n\nstderr:\n(empty)",
       ""},
      {shell(" cat ", {"link_in", "sub/b.txt"}), false,
       "Command: cat link_in sub/b.txt\nWorking directory: " + base +
           "\nExit code: 0\nstdout:\nalpha\nb\nstderr:\n(empty)",
       ""},
      // A failing program is still a report, not an error.
      {shell("ls", {"nope"}), false,
       "Command: ls nope\nWorking directory: " + base + "\nExit code: 2\nstdout:\n(empty)\nstderr:\n", "nope"},
      {shell("cat", {"a&b"}, "sub"), true, "命令: cat a&b\n工作目录: " + base + "/sub\n退出码: 1\nstdout:\n(空)\nstderr:\n",
       "a&b"},
      // "args" that is no array runs the program without arguments.
      {json{{"command", "ls"}, {"args", "-la"}, {"cwd", "sub"}}, false,
       "Command: ls \nWorking directory: " + base + "/sub\nExit code: 0\nstdout:\nb.txt\n\nstderr:\n(empty)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto result = call("shell_command", c.arguments, c.is_zh);
    ASSERT_TRUE(result.ok()) << result.error();
    if (c.error_has.empty()) {
      EXPECT_EQ(result.value(), c.report);
      continue;
    }
    ASSERT_TRUE(result->starts_with(c.report)) << result.value();
    EXPECT_NE(result->find(c.error_has, c.report.size()), std::string::npos) << result.value();
  }
}

TEST_F(ShellRun, LongOutputIsCutNotTimedOutAndBadBytesAreReplaced) {
  dir.write("ws/big.txt", std::string(100000, 'y'));  // more than a pipe holds
  dir.write("ws/bad.txt", "ok\xff");

  auto big = call("shell_command", shell("cat", {"big.txt"}));
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_NE(big->find("Exit code: 0\nstdout:\n" + std::string(skills::execution::kMaxStreamBytes, 'y') +
                      "\n...output truncated...\nstderr:\n(empty)"),
            std::string::npos);

  auto bad = call("shell_command", shell("cat", {"bad.txt"}));
  ASSERT_TRUE(bad.ok()) << bad.error();
  EXPECT_NE(bad->find("stdout:\nok\uFFFD\nstderr:"), std::string::npos);
}

// Addresses without a scheme pass the guards, and curl guesses a protocol
// from the host name; the run still holds it to http and https.
TEST_F(ShellRun, CurlGuessesNoOtherProtocolFromAHostName) {
  fsshell_test::PublicLoopback loopback({{"ftp.public.example", {"127.0.0.1"}}, {"dict.public.example", {"127.0.0.1"}}});
  for (std::string address : {"ftp.public.example/x", "dict.public.example:2628/x"}) {
    SCOPED_TRACE(address);
    auto result = call("shell_command", shell("curl", {"-s", "-S", address}));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(result->find("Exit code: 1\n"), std::string::npos) << result.value();
    EXPECT_NE(result->find("not supported or disabled"), std::string::npos) << result.value();
  }
}

// Nothing but its arguments and the run's proxy steers curl: a
// configuration file it would find (where a proxy or another address could
// be named) is never read.
TEST_F(ShellRun, NoConfigurationFileLeadsCurlElsewhere) {
  fakes::FakeProvider site;
  site.on("GET", "/page", fakes::ScriptedResponse::text(200, "the page itself"));
  fakes::FakeProvider proxy;  // answers 404 to whatever reaches it
  fsshell_test::PublicLoopback loopback;
  net::PublicForTesting public_site(site.port());
  const std::string address = "http://127.0.0.1:" + std::to_string(site.port()) + "/page";
  dir.write("ws/.curlrc", "proxy = \"" + proxy.origin() + "\"\nconnect-to = \"127.0.0.1:" +
                              std::to_string(site.port()) + ":127.0.0.1:" + std::to_string(proxy.port()) + "\"\n");
  const std::pair<const char*, std::string> ways[] = {
      {"CURL_HOME", root().string()},  // where curl looks for .curlrc first
  };
  for (const auto& [name, value] : ways) {
    SCOPED_TRACE(name);
    // Children inherit the real environment, not the test overrides.
    const char* before = ::getenv(name);
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ASSERT_EQ(::setenv(name, value.c_str(), 1), 0);
    auto result = call("shell_command", shell("curl", {"-s", "-S", address}));
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_NE(result->find("Exit code: 0\nstdout:\nthe page itself"), std::string::npos) << result.value();
  }
  EXPECT_EQ(site.requests().size(), std::size(ways));
  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().size() << " requests went to the proxy";
}

// The fixture calls with a fixed request id; these build the call themselves
// to shorten the limit or to use a request of their own.
Result<std::string> run_within(const std::string& workspace, const json& arguments, std::chrono::seconds timeout,
                               const std::string& request_id, bool is_zh = false) {
  sqlite::Connection unused;
  skills::SkillRecord skill;
  skill.name = "shell_command";
  const std::string session = "session_x";
  const std::optional<std::string> folder = workspace;
  skills::builtins::BuiltinCall call{unused, session, skill, arguments, folder, request_id, is_zh};
  return run_shell_command_within(call, timeout);
}

TEST_F(ShellRun, ACommandPastItsTimeLimitIsKilled) {
  // Reading a pipe nobody writes to never ends.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  for (bool is_zh : {false, true}) {
    SCOPED_TRACE(is_zh);
    auto result = run_within(workspace(), shell("cat", {"pipe"}), 1s, "req-fsshell-timeout", is_zh);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), is_zh ? "命令执行超时（1 秒）" : "Command timed out (1 seconds).");
  }
}

TEST_F(ShellRun, ACancelledRequestStopsTheCommand) {
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0644), 0);
  const std::string request = "req-fsshell-" + ids::new_uuid();
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok()) << registration.error();
  ASSERT_TRUE(chat::cancel_generation(request).ok());

  auto result = run_within(workspace(), shell("cat", {"pipe"}), 600s, request);
  ASSERT_FALSE(result.ok()) << result.value();
  EXPECT_EQ(result.error(), "Generation cancelled.");
}

// The shell's programs are found on the user's search path: a copy of the
// user's the run cannot be given (it leads into ~/.ssh) fails to start, and
// the answer says which program, where it is and why; a copy it is given
// runs and adds nothing.
TEST_F(ShellRun, AnAllowedProgramOfTheUsersThatCannotBeGivenIsNamed) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  tools_test::Scratch user{"shell-user", support::Under::OutsideTmp};
  const fs::path home = fs::canonical(user.path()) / "home";
  const fs::path sealed = user.write("home/.ssh/tools/cat", "#!/bin/sh\necho the user\\'s own cat\n");
  const fs::path own_ls = user.write("home/.local/bin/ls", "#!/bin/sh\necho the user\\'s own ls\n");
  for (const fs::path& file : {sealed, own_ls}) fs::permissions(file, fs::perms::owner_all);
  fs::create_symlink(home / ".ssh/tools/cat", home / ".local/bin/cat");
  const std::string path = (home / ".local/bin").string() + ":/usr/bin:/bin";
  const char* was = std::getenv("PATH");
  const std::string saved = was != nullptr ? was : "";
  env::set_for_testing("HOME", home.string());
  env::set_for_testing("XDG_DATA_HOME", (user.path() / "data").string());
  env::set_for_testing("PATH", path);
  ::setenv("PATH", path.c_str(), 1);
  std::vector<bool> modes = {false};
  if (confinement::namespaces_available()) modes.push_back(true);
  for (bool namespaces : modes) {
    SCOPED_TRACE(namespaces ? "in namespaces" : "without namespaces");
    confinement::set_namespaces_for_testing(namespaces ? std::nullopt : std::optional<bool>(false));
    auto cat = call("shell_command", shell("cat", {"a.txt"}));
    ASSERT_FALSE(cat.ok()) << cat.value();
    EXPECT_NE(cat.error().find("cat (" + (home / ".ssh/tools/cat").string() + ": it lies in " +
                               (home / ".ssh").string()),
              std::string::npos)
        << cat.error();
    auto ls = call("shell_command", shell("ls"));
    ASSERT_TRUE(ls.ok()) << ls.error();
    EXPECT_NE(ls->find("the user's own ls"), std::string::npos) << ls.value();
    EXPECT_EQ(ls->find("could not be given"), std::string::npos) << ls.value();
  }
  confinement::set_namespaces_for_testing(std::nullopt);
  env::clear_testing_overrides();
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
