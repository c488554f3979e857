// What a configured stdio server loads as it starts, beyond the files its
// command line names: a run that changed any of it would have the program
// start that change, unconfined, at the model's next call of the server.
#include "mcp/server_loads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

bool has(const std::vector<fs::path>& loads, const fs::path& path) {
  return std::find(loads.begin(), loads.end(), path) != loads.end();
}

class ServerLoads : public testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(dir.path()); }
  void TearDown() override { env::clear_testing_overrides(); }
  support::TempDir dir{"server-loads"};
  fs::path root;
};

TEST_F(ServerLoads, APythonServerKeepsItsFolderItsEnvironmentAndItsImportPath) {
  const std::string python = fs::canonical(process::find_program("python3").value()).string();
  write(root / "env" / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(root / "env" / "bin");
  fs::create_symlink(python, root / "env" / "bin" / "python");
  write(root / "py" / "server.py", "");
  const auto plan = mcp::plan_launch((root / "env/bin/python").string(), {(root / "py/server.py").string()});
  const auto loads =
      mcp::server_loads(plan, {{"PYTHONPATH", (root / "lib").string() + ":" + (root / "more").string()}});
  for (const fs::path& path : {root / "env/bin/python", root / "py/server.py", root / "py", root / "env/pyvenv.cfg",
                               root / "env", root / "env/bin/pyvenv.cfg", root / "lib", root / "more"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }
  EXPECT_FALSE(has(loads, root / "py/node_modules"));
}

TEST_F(ServerLoads, ANodeServerKeepsEveryPlaceNodeLooksForPackages) {
  write(root / "web" / "build" / "index.js", "");
  write(root / "web" / "preload.js", "");
  const auto loads = mcp::server_loads(mcp::plan_launch("node", {(root / "web/build/index.js").string()}),
                                       {{"NODE_OPTIONS", "--require " + (root / "web/preload.js").string()}});
  for (const fs::path& path : {root / "web/build", root / "web/build/node_modules", root / "web/node_modules",
                               root / "web/package.json", root / "node_modules", root / "package.json",
                               fs::path("/node_modules"), root / "web/preload.js", root / "web"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }
}

TEST_F(ServerLoads, AProgramThroughALinkARunnersProjectAndEarlierSearchFolders) {
  write(root / "tool" / "srv", "#!/usr/bin/env node\n");
  fs::permissions(root / "tool" / "srv", fs::perms::owner_all);
  fs::create_directories(root / "bin");
  fs::create_symlink("../tool/srv", root / "bin" / "srv");
  auto loads = mcp::server_loads(mcp::plan_launch((root / "bin/srv").string(), {}), {});
  // The link is named as written (kept_paths keeps it and where it leads);
  // the script behind it is code, and Node's.
  for (const fs::path& path : {root / "bin/srv", root / "tool", root / "tool/node_modules"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }

  loads = mcp::server_loads(
      mcp::plan_launch("npx", {"--prefix", (root / "pkg").string(), "--dir=" + (root / "d").string()}), {});
  EXPECT_TRUE(has(loads, root / "pkg"));
  EXPECT_TRUE(has(loads, root / "d"));

  write(root / "later" / "srvx", "");
  fs::permissions(root / "later" / "srvx", fs::perms::owner_all);
  env::set_for_testing("PATH", (root / "first").string() + ":relative:" + (root / "later").string() + ":/usr/bin");
  loads = mcp::server_loads(mcp::plan_launch("srvx", {}), {});
  EXPECT_TRUE(has(loads, root / "first/srvx"));
  EXPECT_TRUE(has(loads, root / "later/srvx"));
  EXPECT_FALSE(has(loads, fs::path("/usr/bin/srvx")));
}

// One step further than the files a server names: where a kept
// node_modules link leads (a monorepo's own package), the source an
// editable install maps into its environment, and the .env its launcher
// sources, each written as such projects write them.
TEST_F(ServerLoads, WhatTheServerLoadsOneStepFurtherIsKept) {
  // A monorepo: the server's package links a sibling package.
  write(root / "repo/packages/shared/index.js", "");
  write(root / "repo/apps/srv/index.js", "require('@acme/shared')\n");
  fs::create_directories(root / "repo/apps/srv/node_modules/@acme");
  fs::create_symlink("../../../../packages/shared", root / "repo/apps/srv/node_modules/@acme/shared");
  write(root / "repo/other/lib.js", "");
  fs::create_symlink("../../../other", root / "repo/apps/srv/node_modules/other");
  auto loads = mcp::server_loads(mcp::plan_launch("node", {(root / "repo/apps/srv/index.js").string()}), {});
  for (const fs::path& path : {root / "repo/packages/shared", root / "repo/other"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }

  // An editable install: a .pth naming the source, an old .egg-link, and a
  // finder that maps a package to its source.
  const std::string python = fs::canonical(process::find_program("python3").value()).string();
  write(root / "venv/pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(root / "venv/bin");
  fs::create_symlink(python, root / "venv/bin/python");
  const fs::path site = root / "venv/lib/python3.11/site-packages";
  write(site / "__editable__.tool-1.0.pth", (root / "proj/src").string() + "\n");
  write(site / "old.egg-link", (root / "legacy").string() + "\n.\n");
  write(site / "__editable___tool_1_0_finder.py", "MAPPING = {'tool': '" + (root / "mapped/tool").string() + "'}\n");
  write(site / "distutils-precedence.pth", "import os; var = 'x'\n");
  write(root / "srv.py", "");
  loads = mcp::server_loads(mcp::plan_launch((root / "venv/bin/python").string(), {(root / "srv.py").string()}), {});
  for (const fs::path& path : {root / "proj/src", root / "legacy", root / "mapped/tool"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }

  // A launcher that sources the project's .env, by its own place and
  // where it starts.
  write(root / "app/bin/start.sh",
        "#!/bin/sh\nset -a; . \"$(dirname \"$0\")/../.env\"; set +a\nsource config/vars.sh\n"
        "exec node server.js --env-file=.env.local\n");
  fs::permissions(root / "app/bin/start.sh", fs::perms::owner_all);
  mcp::LaunchPlan plan = mcp::plan_launch((root / "app/bin/start.sh").string(), {});
  plan.cwd = root / "app";
  loads = mcp::server_loads(plan, {});
  for (const fs::path& path : {root / "app/.env", root / "app/config/vars.sh", root / "app/.env.local"}) {
    EXPECT_TRUE(has(loads, path)) << path;
  }
}

// Only a server's own variables say where it loads from: the program's
// own PYTHONPATH (a folder of all the user's projects) is no server's.
TEST_F(ServerLoads, OnlyTheServersOwnVariablesCount) {
  write(root / "srv.py", "");
  env::set_for_testing("PYTHONPATH", (root / "projects").string());
  env::set_for_testing("NODE_PATH", (root / "projects").string());
  auto loads = mcp::server_loads(mcp::plan_launch("python3", {(root / "srv.py").string()}), {});
  EXPECT_FALSE(has(loads, root / "projects"));
  loads = mcp::server_loads(mcp::plan_launch("python3", {(root / "srv.py").string()}),
                            {{"PYTHONPATH", (root / "own").string()}});
  EXPECT_TRUE(has(loads, root / "own"));
}

}  // namespace
