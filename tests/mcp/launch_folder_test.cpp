// Servers start in the program's own folder, never in the folder the program
// was launched in, which is often a conversation's workspace too: a package
// a confined tool planted under its node_modules (and an .npmrc beside it)
// is not what `npx` runs, on a test or on a tool call; what the user wrote
// relative to that folder still names what it named.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

TEST_F(LaunchFolderServers, RelativePathsStillNameWhatTheyNamedInTheLaunchFolder) {
  const fs::path launch = workspace_.path();
  fs::create_directories(launch / "servers");
  fs::create_directories(launch / "bin");
  fs::create_symlink(fakes::mcp_server_script(), launch / "servers" / "server.mjs");
  fs::create_symlink(process::find_program("node").value(), launch / "bin" / "run-node");
  support::LaunchedFrom launched(launch, data_dir());
  ASSERT_NE(fs::current_path(), launch) << "the program works in a folder of its own";

  json input = server_input("Relative");
  input["command"] = "bin/run-node";
  input["argsJson"] = R"(["./servers/server.mjs","{}"])";
  const std::string id = add_server(input);
  auto tested = invoke("test_mcp_server", {{"id", id}});
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_EQ((*tested)["ok"], true) << (*tested)["message"];
}

TEST(LaunchPaths, OnlyTextsThatSayTheyArePathsAreReadFromTheLaunchFolder) {
  support::TempDir data("veltrin-data");
  support::TempDir launch("veltrin-launch");
  support::LaunchedFrom launched(launch.path(), data.path());
  const std::string from = fs::canonical(launch.path()).string();
  const std::string above = fs::canonical(launch.path()).parent_path().string();
  const std::vector<std::string> arguments = {".",           "./server.js", "../shared/x", "--dir=./data",
                                              "-y",          "owner/repo",  "@scope/pkg",  "build/index.js",
                                              "/abs/server", "--flag",      "--name=a/b",  ".hidden"};
  const std::vector<std::string> expected = {from,          from + "/server.js", above + "/shared/x",
                                             "--dir=" + from + "/data", "-y", "owner/repo", "@scope/pkg",
                                             "build/index.js", "/abs/server", "--flag", "--name=a/b", ".hidden"};
  auto argv = mcp::launch_argv("npx", arguments);
  ASSERT_EQ(argv.size(), arguments.size() + 1);
  EXPECT_EQ(argv[0], "npx");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()), expected);
  EXPECT_EQ(mcp::launch_argv("./server", {})[0], from + "/server");
  EXPECT_EQ(mcp::launch_argv("bin/server", {})[0], from + "/bin/server");
  EXPECT_EQ(mcp::launch_argv("/usr/bin/node", {})[0], "/usr/bin/node");
}

}  // namespace
