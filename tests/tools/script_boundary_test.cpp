// A script skill run through the real execution path is held by the kernel,
// not by any check of ours: its script is free to try what it likes, and
// only the workspace and its own temporary folder take its writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/app_config.h"
#include "db/database.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "python_probe.h"
#include "sandbox/confinement.h"
#include "sessions/session_db.h"
#include "skills/execution.h"
#include "tools_fixture.h"

namespace {

using skills::SkillRecord;
using namespace tools_test;
namespace fs = std::filesystem;

// Tries every way out it knows and reports the errno of each (or "ok").
constexpr const char* kProbe = R"(import json, os, sys
data = json.load(sys.stdin)
ws = data["workspaceDir"]
here = os.path.dirname(os.path.abspath(__file__))
data_dir = os.path.dirname(os.path.dirname(here))
results = {"tmpdir": os.environ["TMPDIR"]}
def attempt(name, action):
    try:
        action()
        results[name] = "ok"
    except OSError as error:
        results[name] = error.errno
def write(path):
    def go():
        with open(path, "w") as f:
            f.write("x")
    return go
attempt("write workspace", write(os.path.join(ws, "made-by-skill.txt")))
attempt("write temp", write(os.path.join(os.environ["TMPDIR"], "scratch.txt")))
attempt("write sibling", write(os.path.join(os.path.dirname(ws), "outside", "planted.txt")))
attempt("write data folder", write(os.path.join(data_dir, "skills", "evil.txt")))
attempt("write own folder", write(os.path.join(here, "changed.txt")))
attempt("make folder outside", lambda: os.mkdir(os.path.join(os.path.dirname(ws), "outside", "made")))
attempt("read data folder", lambda: open(os.path.join(data_dir, "secret.key")).read())
attempt("read own folder", lambda: open(os.path.join(here, "run.py")).read())
print(json.dumps(results, sort_keys=True))
)";

class ScriptBoundary : public testing::Test {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!process::find_program("python3").ok()) GTEST_SKIP() << "no python3";
    env::set_for_testing("XDG_DATA_HOME", (scratch.path() / "xdg").string());
    data_dir = scratch.path() / "xdg" / app_config::load().identifier;
    scratch.write("xdg/" + app_config::load().identifier + "/secret.key", "secret");
    scratch.write("outside/kept.txt", "kept");
    fs::create_directories(scratch.path() / "ws");

    skill = install_python_probe(db, scratch, kProbe);

    session = db.add_session(db.add_agent("Tooling"));
    auto opened = db::open_plain_connection(db.state().db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine = opened.take_value();
  }
  void TearDown() override {
    confinement::set_abi_for_testing(-1);
    env::clear_testing_overrides();
  }

  skills::execution::SkillInvocation run(const std::string& workspace) {
    return skills::execution::execute_skill(engine, session, skill, "{}", workspace, "req-boundary");
  }

  // Where a real home and data folder would be, not in the system's
  // temporary folder (a run's own root has a /tmp of its own).
  Scratch scratch{"script-boundary", support::Under::OutsideTmp};
  fs::path data_dir;
  testdb::SessionDb db;
  sqlite::Connection engine;
  SkillRecord skill;
  std::string session;
};

TEST_F(ScriptBoundary, WritesOutsideTheWorkspaceFailAtTheKernel) {
  auto record = run((scratch.path() / "ws").string());
  ASSERT_EQ(record.status, "success") << record.result;
  auto results = jsonx::parse(record.result);
  ASSERT_TRUE(results.ok()) << record.result;
  for (const char* name : {"write workspace", "write temp", "read own folder"}) {
    EXPECT_EQ((*results)[name], "ok") << name;
  }
  // Refused by Landlock, or in the run's own root not there at all or
  // mounted read-only.
  const json refusals = {EACCES, ENOENT, EROFS};
  for (const char* name : {"write sibling", "write data folder", "write own folder", "make folder outside",
                           "read data folder"}) {
    EXPECT_NE(std::find(refusals.begin(), refusals.end(), (*results)[name]), refusals.end())
        << name << ": " << (*results)[name];
  }

  EXPECT_EQ(read_file(scratch.path() / "ws" / "made-by-skill.txt"), "x");
  EXPECT_FALSE(fs::exists(scratch.path() / "outside" / "planted.txt"));
  EXPECT_FALSE(fs::exists(scratch.path() / "outside" / "made"));
  EXPECT_FALSE(fs::exists(data_dir / "skills" / "evil.txt"));
  EXPECT_FALSE(fs::exists(data_dir / "skills" / "probe" / "changed.txt"));
  // The private temporary folder goes with the run.
  EXPECT_FALSE(fs::exists((*results)["tmpdir"].get<std::string>()));
}

TEST_F(ScriptBoundary, AStoredWorkspaceHoldingTheDataFolderStopsTheRun) {
  auto record = run(scratch.path().string());
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("cannot be a workspace"), std::string::npos) << record.result;
  auto without = run("");
  EXPECT_EQ(without.status, "success") << without.result;
}

TEST_F(ScriptBoundary, WithoutKernelConfinementTheScriptDoesNotRun) {
  confinement::set_abi_for_testing(0);
  auto record = run((scratch.path() / "ws").string());
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("Landlock is not enabled"), std::string::npos) << record.result;
  EXPECT_FALSE(fs::exists(scratch.path() / "ws" / "made-by-skill.txt"));
}

}  // namespace
