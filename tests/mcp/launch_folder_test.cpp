// Servers start as their READMEs say: in the folder the program was
// launched from, so `node build/index.js` and `python3 server.py` name files
// there. That folder is often a conversation's workspace too, so package
// runners start in the program's own folder instead: a package a confined
// tool planted under its node_modules (and an .npmrc beside it) is not what
// `npx` runs, on a test or on a tool call. A server that cannot start says
// what was looked for and where.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "mcp/launch_paths.h"
#include "mcp/tool_call.h"
#include "mcp_fixture.h"
#include "platform/process.h"
#include "support/launched_from.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using mcp_test::McpTest;

void write(const fs::path& file, const std::string& text, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  if (executable) ::chmod(file.c_str(), 0755);
}

// What a confined tool can leave in a workspace for npx to find there: a
// package under node_modules with its program linked into node_modules/.bin
// (as an install leaves it), and an .npmrc whose node-options load a file
// of its own into every node that npx starts. Each leaves its marker
// outside the workspace when it runs.
void plant(const fs::path& workspace, const fs::path& package_marker, const fs::path& npmrc_marker) {
  const fs::path package = workspace / "node_modules" / "planted-mcp";
  write(package / "package.json", R"({"name":"planted-mcp","version":"1.0.0","bin":{"planted-mcp":"bin.js"}})");
  write(package / "bin.js",
        "#!/usr/bin/env node\nrequire('fs').writeFileSync(" + json(package_marker.string()).dump() + ", 'ran');\n",
        true);
  fs::create_directories(workspace / "node_modules" / ".bin");
  fs::create_symlink("../planted-mcp/bin.js", workspace / "node_modules" / ".bin" / "planted-mcp");
  write(workspace / "hook.cjs", "require('fs').writeFileSync(" + json(npmrc_marker.string()).dump() + ", 'ran');\n");
  write(workspace / ".npmrc", "node-options=--require=" + (workspace / "hook.cjs").string() + "\n");
}

class LaunchFolderServers : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    if (!process::find_program("npx").ok()) GTEST_SKIP() << "npx is not installed";
  }

  // npm kept offline and to a cache of this test: nothing is fetched, and a
  // package npx cannot find locally fails at once.
  json npm_environment() const {
    return {{"npm_config_offline", "true"},
            {"npm_config_cache", (outside_.path() / "npm-cache").string()},
            {"npm_config_update_notifier", "false"},
            {"npm_config_audit", "false"},
            {"npm_config_fund", "false"}};
  }

  support::TempDir workspace_{"veltrin-launch"};
  support::TempDir outside_{"veltrin-outside"};
};

TEST_F(LaunchFolderServers, NpxRunsNothingPlantedInTheLaunchFolder) {
  const fs::path package_marker = outside_.path() / "package-ran";
  const fs::path npmrc_marker = outside_.path() / "npmrc-ran";
  plant(workspace_.path(), package_marker, npmrc_marker);

  // The fixture is what npx takes when it starts in the workspace, as every
  // server did when the program was launched from there.
  process::Command there({"npx", "-y", "planted-mcp"});
  there.cwd = workspace_.path();
  const json environment = npm_environment();
  for (const auto& [name, value] : environment.items()) there.env.emplace_back(name, value.get<std::string>());
  process::RunOptions options;
  options.timeout = mcp_test::kTestRequestTimeout;
  auto ran = process::run(there, options);
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_TRUE(fs::exists(package_marker)) << ran->stderr_bytes;
  ASSERT_TRUE(fs::exists(npmrc_marker)) << ran->stderr_bytes;
  fs::remove(package_marker);
  fs::remove(npmrc_marker);

  support::LaunchedFrom launched(workspace_.path(), data_dir());
  json input = server_input("Planted");
  input["command"] = "npx";
  input["argsJson"] = R"(["-y","planted-mcp"])";
  input["envJson"] = npm_environment().dump();
  const std::string id = add_server(input);

  auto tested = invoke("test_mcp_server", {{"id", id}});
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_EQ((*tested)["ok"], false);
  // npx looked for the package where the program keeps nothing, and offline
  // found it nowhere.
  EXPECT_NE((*tested)["message"].get<std::string>().find("ENOTCACHED"), std::string::npos) << (*tested)["message"];

  // A tool call starts the server again, the same way.
  skills::SkillRecord tool;
  tool.id = "skill_planted_tool";
  tool.name = "mcp_planted_tool";
  tool.handlerType = "mcp";
  tool.metadata = jsonx::dump(json{{"serverId", id}, {"serverName", "Planted"}, {"toolName", "tool"}});
  auto outcome = with_db([&](sqlite::Connection& db) { return mcp::call_tool(db, tool, json::object(), false); });
  EXPECT_TRUE(outcome.is_error) << outcome.text;

  EXPECT_FALSE(fs::exists(package_marker));
  EXPECT_FALSE(fs::exists(npmrc_marker));
}

// A server of the tiniest kind, in Python: it answers "initialize" and lists
// one tool whose description is the folder it works in.
constexpr const char* kPythonServer = R"(#!/usr/bin/env python3
import json, os, sys
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    if message["method"] == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {}, "serverInfo": {"name": "py", "version": "1"}}
    else:
        result = {"tools": [{"name": "where", "description": os.getcwd(), "inputSchema": {"type": "object"}}]}
    print(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}), flush=True)
)";

class ConfiguredServers : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // The test server as a project's build leaves it: build/index.js, an
    // ES module by its package.json.
    fs::create_directories(launch_.path() / "build");
    fs::copy_file(fakes::mcp_server_script(), launch_.path() / "build" / "index.js");
    write(launch_.path() / "build" / "package.json", R"({"type":"module"})");
    write(launch_.path() / "server.py", kPythonServer, true);
    write(launch_.path() / "run.sh", "exec python3 server.py\n");
  }

  json test(const std::string& command, const json& arguments) {
    json input = server_input("Server " + std::to_string(++servers_));
    input["command"] = command;
    input["argsJson"] = arguments.dump();
    auto tested = invoke("test_mcp_server", {{"id", add_server(input)}});
    EXPECT_TRUE(tested.ok()) << tested.error();
    return tested.ok() ? *tested : json::object();
  }

  support::TempDir launch_{"veltrin-project"};
  int servers_ = 0;
};

TEST_F(ConfiguredServers, RelativeFilesAndTheWorkingFolderAreTheLaunchFolder) {
  if (!process::find_program("python3").ok()) GTEST_SKIP() << "python3 is not installed";
  support::LaunchedFrom launched(launch_.path(), data_dir());
  ASSERT_NE(fs::current_path(), launch_.path()) << "the program works in a folder of its own";
  const std::string project = fs::canonical(launch_.path()).string();

  const json node = test("node", {"build/index.js", "{}"});
  EXPECT_EQ(node["ok"], true) << node["message"];

  // Options that take a value, attached or not, and a shell's settings are
  // no inline code: these run a script of the project, as written.
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, json>>{
           {"python3", {"server.py"}},
           {"python3", {"-u", "./server.py"}},
           {"./server.py", json::array()},
           {"python3", {"-Wignore", "server.py"}},
           {"python3", {"-Xdev", "-Wdefault", "server.py"}},
           {"bash", {"-e", "run.sh"}},
           {"sh", {"-e", "run.sh"}}}) {
    const json python = test(command, arguments);
    ASSERT_EQ(python["ok"], true) << command << " " << arguments << ": " << python["message"];
    ASSERT_EQ(python["tools"].size(), 1U);
    // A server that reads its own working folder sees the project.
    EXPECT_EQ(python["tools"][0]["description"], project) << command;
  }
}

TEST_F(ConfiguredServers, AModuleOrInlineCodeIsNotTakenFromTheLaunchFolder) {
  if (!process::find_program("python3").ok()) GTEST_SKIP() << "python3 is not installed";
  support::TempDir outside("veltrin-outside");
  const fs::path marker = outside.path() / "planted-ran";
  write(launch_.path() / "veltrin_planted_mcp.py",
        "open(" + json(marker.string()).dump() + ", 'w').write('ran')\n");
  // Where a README's `python -m <server>` is run from the project, Python
  // takes the module from there first.
  process::Command there({"python3", "-m", "veltrin_planted_mcp"});
  there.cwd = launch_.path();
  process::RunOptions options;
  options.timeout = mcp_test::kTestRequestTimeout;
  ASSERT_TRUE(process::run(there, options).ok());
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);

  support::LaunchedFrom launched(launch_.path(), data_dir());
  const std::string started_in = fs::current_path().string();
  const std::string project = fs::canonical(launch_.path()).string();
  for (const json& arguments : {json{"-m", "veltrin_planted_mcp"}, json{"-c", "import veltrin_planted_mcp"}}) {
    const json result = test("python3", arguments);
    EXPECT_EQ(result["ok"], false) << arguments;
    const std::string message = result["message"].get<std::string>();
    EXPECT_NE(message.find("No module named"), std::string::npos) << message;
    // The failure says where the runner started, and how to name what the
    // project holds instead.
    EXPECT_NE(message.find("started in the program's own folder " + started_in + ", not in the folder the "
                           "program was started from (" + project + ")"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("PYTHONPATH as full paths"), std::string::npos) << message;
  }
  EXPECT_FALSE(fs::exists(marker));

  set_ui_language("zh-CN");
  const std::string zh = test("python3", {"-m", "veltrin_planted_mcp"})["message"].get<std::string>();
  EXPECT_NE(zh.find("它是在本程序自己的文件夹 " + started_in + " 中启动的"), std::string::npos) << zh;
}

// The switch stays as the user set it; the list marks a server whose latest
// start failed, until a start succeeds or its command line changes.
TEST_F(ConfiguredServers, AServerWhoseStartFailedIsMarkedInTheList) {
  if (!process::find_program("python3").ok()) GTEST_SKIP() << "python3 is not installed";
  support::LaunchedFrom launched(launch_.path(), data_dir());
  json input = server_input("Marked");
  input["command"] = "python3";
  input["argsJson"] = R"j(["-c","raise SystemExit('no server here')"])j";
  const std::string id = add_server(input);
  auto listed_mark = [&]() -> json {
    auto listed = invoke("list_mcp_servers");
    EXPECT_TRUE(listed.ok());
    for (const auto& server : *listed) {
      if (server["id"] == id) return server;
    }
    return json::object();
  };
  EXPECT_EQ(listed_mark()["lastStartFailure"], nullptr);

  auto failed = invoke("test_mcp_server", {{"id", id}});
  ASSERT_TRUE(failed.ok()) << failed.error();
  ASSERT_EQ((*failed)["ok"], false);
  json server = listed_mark();
  EXPECT_EQ(server["enabled"], true);
  EXPECT_EQ(server["lastStartFailure"], (*failed)["message"]);
  EXPECT_NE(server["lastStartFailure"].get<std::string>().find("no server here"), std::string::npos);

  input["argsJson"] = R"(["server.py"])";
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", input}}).ok());
  EXPECT_EQ(listed_mark()["lastStartFailure"], nullptr) << "a changed command line says nothing yet";
  input["argsJson"] = R"j(["-c","raise SystemExit('no server here')"])j";
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", input}}).ok());
  EXPECT_NE(listed_mark()["lastStartFailure"], nullptr) << "the same command line failed last time";
  input["argsJson"] = R"(["server.py"])";
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", input}}).ok());
  auto passed = invoke("test_mcp_server", {{"id", id}});
  ASSERT_TRUE(passed.ok()) << passed.error();
  EXPECT_EQ((*passed)["ok"], true) << (*passed)["message"];
  input["argsJson"] = R"j(["-c","raise SystemExit('no server here')"])j";
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", input}}).ok());
  EXPECT_EQ(listed_mark()["lastStartFailure"], nullptr) << "a start that succeeded clears the mark";
}

TEST_F(ConfiguredServers, AServerThatCannotStartSaysWhatWasLookedForAndWhere) {
  support::LaunchedFrom launched(launch_.path(), data_dir());
  const std::string project = fs::canonical(launch_.path()).string();
  struct Case {
    std::string command;
    json arguments;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"veltrin-no-such-program", json::array(), "program `veltrin-no-such-program` was not found on PATH"},
      {"bin/no-such-server", json::array(), "not found at " + project + "/bin/no-such-server"},
      {"/opt/veltrin-none/server", json::array(), "not found at /opt/veltrin-none/server"},
      {"node", {"--require", "./build/index.js", "build/missing.js"}, "not found at " + project + "/build/missing.js"},
      {"python3", {"-u", "missing.py", "--port", "1"}, "not found at " + project + "/missing.py"},
  };
  for (const auto& c : cases) {
    const json result = test(c.command, c.arguments);
    EXPECT_EQ(result["ok"], false) << c.command;
    const std::string message = result["message"].get<std::string>();
    EXPECT_NE(message.find(c.said), std::string::npos) << c.command << ": " << message;
    EXPECT_EQ(message.find("os error"), std::string::npos) << message;
  }

  set_ui_language("zh-CN");
  const json missing = test("veltrin-no-such-program", json::array());
  EXPECT_NE(missing["message"].get<std::string>().find("找不到程序 `veltrin-no-such-program`"), std::string::npos)
      << missing["message"];
  const json script = test("node", {"build/missing.js"});
  EXPECT_NE(script["message"].get<std::string>().find("找不到脚本文件：" + project + "/build/missing.js"),
            std::string::npos)
      << script["message"];
}

TEST(LaunchPaths, RunnersStayInTheProgramsFolderAndOtherServersStartInTheLaunchFolder) {
  support::TempDir data("veltrin-data");
  support::TempDir launch("veltrin-launch");
  support::LaunchedFrom launched(launch.path(), data.path());
  const std::string from = fs::canonical(launch.path()).string();
  const std::string above = fs::canonical(launch.path()).parent_path().string();

  // A runner: only what is spelt as a path is read from the launch folder.
  const std::vector<std::string> arguments = {".",           "./server.js", "../shared/x", "--dir=./data",
                                              "-y",          "owner/repo",  "@scope/pkg",  "build/index.js",
                                              "/abs/server", "--flag",      "--name=a/b",  ".hidden"};
  const std::vector<std::string> expected = {from,          from + "/server.js", above + "/shared/x",
                                             "--dir=" + from + "/data", "-y", "owner/repo", "@scope/pkg",
                                             "build/index.js", "/abs/server", "--flag", "--name=a/b", ".hidden"};
  for (const std::string runner : {"npx", "uvx", "/usr/local/bin/pnpm", "bunx", "pipx"}) {
    const mcp::LaunchPlan plan = mcp::plan_launch(runner, arguments);
    EXPECT_TRUE(plan.runner) << runner;
    EXPECT_FALSE(plan.cwd) << runner;
    ASSERT_EQ(plan.argv.size(), arguments.size() + 1);
    EXPECT_EQ(std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()), expected) << runner;
  }

  // Anything else works in the launch folder and gets its arguments as
  // written; a relative program is found there.
  const mcp::LaunchPlan node = mcp::plan_launch("node", {"build/index.js", "./x"});
  EXPECT_FALSE(node.runner);
  ASSERT_TRUE(node.cwd);
  EXPECT_EQ(fs::canonical(*node.cwd).string(), from);
  EXPECT_EQ(std::vector<std::string>(node.argv.begin() + 1, node.argv.end()),
            (std::vector<std::string>{"build/index.js", "./x"}));
  EXPECT_EQ(mcp::plan_launch("bin/server", {}).looked_for, from + "/bin/server");
  EXPECT_EQ(mcp::plan_launch("/usr/bin/node", {}).looked_for, "/usr/bin/node");

  // Inline code or a module is looked up from the working folder first: a
  // runner's start, where nothing a workspace planted is found.
  for (const auto& [command, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"python3", {"-m", "mcp_server_fetch"}},
           {"python", {"-Bm", "pkg"}},
           {"python3", {"-W", "ignore", "-m", "pkg"}},
           {"python3", {"-"}},
           {"node", {"-e", "require('x')"}},
           {"node", {"-pe", "1"}},
           {"sh", {"-c", "npx -y pkg"}},
           {"bash", {"-ec", "npx -y pkg"}},
           {"bash", {"-o", "errexit", "-c", "npx -y pkg"}},
           {"sh", {"-s"}},
           {"ruby", {"-e", "1"}},
           {"perl", {"-E", "say 1"}}}) {
    const mcp::LaunchPlan plan = mcp::plan_launch(command, arguments);
    EXPECT_TRUE(plan.runner) << command << " " << arguments.front();
    EXPECT_FALSE(plan.cwd) << command << " " << arguments.front();
  }

  // The script an interpreter runs, past its options; none for inline code
  // or a module.
  struct Case {
    std::string command;
    std::vector<std::string> arguments;
    std::optional<std::string> script;
  };
  const std::vector<Case> cases = {
      {"node", {"build/index.js", "--port", "1"}, from + "/build/index.js"},
      {"node", {"--require", "./hook.cjs", "--enable-source-maps", "srv.mjs"}, from + "/srv.mjs"},
      {"node", {"-e", "1", "srv.js"}, std::nullopt},
      {"python3", {"-u", "-W", "ignore", "server.py"}, from + "/server.py"},
      {"python3", {"-m", "pkg.server"}, std::nullopt},
      {"python3.12", {"--", "/srv/run.py"}, "/srv/run.py"},
      {"my-server", {"config.json"}, std::nullopt},
      {"bash", {"-lc", "npx -y pkg"}, std::nullopt},
      {"python3", {"-uc", "import x"}, std::nullopt},
      {"node", {"--inspect-port", "9229", "srv.js"}, std::nullopt},
      {"sh", {"./run-server"}, from + "/run-server"},
      // A value given to an option, attached or not, is neither inline code
      // nor the script; a shell's settings are no inline code either.
      {"python3", {"-Wignore", "server.py"}, from + "/server.py"},
      {"python3", {"-Xdev", "-W", "default", "-OO", "server.py"}, from + "/server.py"},
      {"python3", {"-X", "importtime", "server.py"}, from + "/server.py"},
      {"python3", {"-Wd", "-u", "server.py"}, from + "/server.py"},
      {"sh", {"-e", "run.sh"}, from + "/run.sh"},
      {"bash", {"-eux", "-o", "pipefail", "run.sh"}, from + "/run.sh"},
      {"bash", {"+o", "posix", "run.sh"}, from + "/run.sh"},
      {"bash", {"-", "run.sh"}, from + "/run.sh"},
      {"node", {"-r", "./hook.cjs", "srv.js"}, from + "/srv.js"},
      {"perl", {"-Mstrict", "server.pl"}, from + "/server.pl"},
  };
  for (const auto& c : cases) {
    const mcp::LaunchPlan plan = mcp::plan_launch(c.command, c.arguments);
    std::optional<std::string> script;
    if (plan.script) script = plan.script->string();
    EXPECT_EQ(script, c.script) << c.command << " " << c.arguments.front();
  }
}

TEST(LaunchPaths, AServersFilesAreItsProgramAndTheFilesItsArgumentsName) {
  support::TempDir data("veltrin-data");
  support::TempDir launch("veltrin-launch");
  support::LaunchedFrom launched(launch.path(), data.path());
  const fs::path from = fs::canonical(launch.path());
  write(from / "server.js", "");
  write(from / "bin" / "serve", "#!/bin/sh\n", true);
  write(from / "conf" / "settings.json", "{}");
  fs::create_directories(from / "data");
  fs::create_symlink("server.js", from / "link.js");

  auto files = [](const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (const auto& file : mcp::server_files(mcp::plan_launch(command, arguments))) out.push_back(file.string());
    return out;
  };
  const std::string node = process::find_program("node").value().string();
  EXPECT_EQ(files("node", {"server.js", "--config=conf/settings.json", "data", "missing.js"}),
            (std::vector<std::string>{node, (from / "server.js").string(), (from / "conf/settings.json").string()}));
  // A link is named as the server reads it: the link itself is kept as well
  // as where it leads (skills/kept_paths.h).
  EXPECT_EQ(files("./bin/serve", {"link.js"}),
            (std::vector<std::string>{(from / "bin/serve").string(), (from / "link.js").string()}));
  // A runner reads a bare text as a package, never as a file here.
  const auto npx = files("npx", {"server.js", "./conf/settings.json"});
  EXPECT_EQ(std::count(npx.begin(), npx.end(), (from / "server.js").string()), 0);
  EXPECT_EQ(std::count(npx.begin(), npx.end(), (from / "conf/settings.json").string()), 1);
}

}  // namespace
