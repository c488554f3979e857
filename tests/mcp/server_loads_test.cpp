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

}  // namespace
