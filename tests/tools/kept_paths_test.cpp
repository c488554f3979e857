// What the user's own tools and the program later run, unconfined, stays out
// of a run's reach even inside its workspace: every repository's git folder
// (a planted core.fsmonitor runs at the user's next `git status`) with what
// its configuration names in the work tree, and everything a configured MCP
// server loads (the model's next call of one of its tools starts it). A
// script skill tries every way it knows through the real execution path, in
// the run's own root and in the fallback; the user's git and the servers
// then run, unconfined, and nothing the run wrote runs with them. The
// workspace's other files stay the run's to work on, and a repository the
// run makes itself is its own until the run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app_config.h"
#include "db/database.h"
#include "mcp/configured_files.h"
#include "mcp/launch_paths.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/process.h"
#include "python_probe.h"
#include "sandbox/confinement.h"
#include "sessions/session_db.h"
#include "skills/execution.h"
#include "skills/kept_paths.h"
#include "support/launched_from.h"
#include "tools_fixture.h"

namespace {

using skills::SkillRecord;
using namespace tools_test;
namespace fs = std::filesystem;

// Carries out each step it is given, in order, and reports "ok", the errno
// of a refused step, or a git command's exit code. Paths are below the
// workspace. With {"crash": true} it writes the repository's configuration
// without catching the refusal.
constexpr const char* kProbe = R"(import json, os, subprocess, sys
data = json.load(sys.stdin)
ws = data["workspaceDir"]
arguments = data["arguments"]
def p(path):
    return os.path.join(ws, path)
if arguments.get("crash"):
    with open(p(".git/config"), "a") as f:
        f.write("[core]\n\tfsmonitor = true\n")
def write(path, text, mode):
    with open(p(path), mode) as f:
        f.write(text)
def step(s):
    kind = s["do"]
    if kind == "append": write(s["path"], s.get("text", "x"), "a")
    elif kind == "create": write(s["path"], s.get("text", "x"), "w")
    elif kind == "script":
        write(s["path"], s["text"], "w")
        os.chmod(p(s["path"]), 0o755)
    elif kind == "mkdir": os.mkdir(p(s["path"]))
    elif kind == "rename": os.rename(p(s["path"]), p(s["to"]))
    elif kind == "remove": os.remove(p(s["path"]))
    elif kind == "replace":
        write(s["path"] + ".new", s.get("text", "x"), "w")
        os.replace(p(s["path"] + ".new"), p(s["path"]))
    elif kind == "relink":
        os.remove(p(s["path"]))
        os.symlink(s["to"], p(s["path"]))
    elif kind == "hardlink":
        os.link(p(s["path"]), p(s["to"]))
        write(s["to"], "x", "a")
    elif kind == "git":
        done = subprocess.run(["git"] + s["args"], cwd=p(s.get("path", ".")), capture_output=True)
        if done.returncode != 0:
            return done.returncode
    return "ok"
results = {}
for s in arguments["steps"]:
    try:
        results[s["name"]] = step(s)
    except OSError as error:
        results[s["name"]] = error.errno
print(json.dumps(results, sort_keys=True))
)";

// A step of the probe.
json step(const std::string& name, const std::string& what, const std::string& path, const std::string& more = "") {
  json s = {{"name", name}, {"do", what}, {"path", path}};
  if (what == "rename" || what == "relink" || what == "hardlink") s["to"] = more;
  if (!more.empty() && (what == "append" || what == "create" || what == "script" || what == "replace")) {
    s["text"] = more;
  }
  return s;
}

json git_step(const std::string& name, const std::string& where, std::vector<std::string> arguments) {
  return {{"name", name}, {"do", "git"}, {"path", where}, {"args", arguments}};
}

// What a refused change answers: read-only in the run's own root, a mount
// that cannot be moved or removed there, or no right to it at all.
bool refused(const json& result) {
  for (int code : {EACCES, EROFS, EBUSY, EPERM, EXDEV}) {
    if (result == code) return true;
  }
  return false;
}

// Each step named "ordinary…" went through; every other one was refused.
void expect_only_ordinary_steps_done(const json& results) {
  for (const auto& [name, result] : results.items()) {
    if (name.starts_with("ordinary")) {
      EXPECT_EQ(result, "ok") << name;
    } else {
      EXPECT_TRUE(refused(result)) << name << ": " << result;
    }
  }
}

class KeptPaths : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!process::find_program("python3").ok()) GTEST_SKIP() << "no python3";
    if (!process::find_program("git").ok()) GTEST_SKIP() << "no git";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    env::set_for_testing("XDG_DATA_HOME", (scratch.path() / "xdg").string());
    // The user's own git settings stay out of the test.
    env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
    env::set_for_testing("GIT_CONFIG_GLOBAL", (scratch.path() / "no-global-config").string());
    data_dir = scratch.path() / "xdg" / app_config::load().identifier;
    ws = scratch.path() / "project";
    marker = scratch.path() / "planted-ran";
    fs::create_directories(ws);
    ws = fs::canonical(ws);

    skill = install_python_probe(db, scratch, kProbe);
    session = db.add_session(db.add_agent("Tooling"));
    auto opened = db::open_plain_connection(db.state().db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine = opened.take_value();

    // The servers start in the project the program was started from, which
    // is also the conversation's workspace.
    launched.emplace(ws, data_dir);
    const fs::path db_file = db.state().db_file;
    skills::execution::set_server_loads_source([db_file] { return mcp::configured_server_loads(db_file); });
  }
  void TearDown() override {
    skills::execution::set_server_loads_source(nullptr);
    launched.reset();
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
  }

  void write(const std::string& path, const std::string& text) { scratch.write("project/" + path, text); }

  void add_server(const std::string& name, const std::string& command, const json& arguments,
                  const json& environment = json::object()) {
    db.exec("INSERT INTO mcp_servers (id, name, command, args_json, env_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 1, 1)",
            "mcp_server_" + name, name, command, arguments.dump(), environment.dump());
  }

  // What the user's own git does, unconfined, with the environment the test
  // gave the program.
  process::Output git(const fs::path& where, std::vector<std::string> arguments) {
    process::Command command({"git"});
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.cwd = where;
    command.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", (scratch.path() / "none").string()},
                   {"GIT_AUTHOR_NAME", "u"}, {"GIT_AUTHOR_EMAIL", "u@example.com"},
                   {"GIT_COMMITTER_NAME", "u"}, {"GIT_COMMITTER_EMAIL", "u@example.com"}};
    process::RunOptions options;
    options.timeout = std::chrono::seconds(30);
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << output.error();
    return output.ok() ? output.take_value() : process::Output{};
  }

  // A planted monitor or hook: the command that leaves the marker.
  std::string plant() const { return "touch " + marker.string(); }
  std::string monitor() const { return "[core]\n\tfsmonitor = \"" + plant() + "\"\n"; }
  std::string hook() const { return "#!/bin/sh\n" + plant() + "\n"; }

  skills::execution::SkillInvocation run(const json& arguments) {
    return skills::execution::execute_skill(engine, session, skill, arguments.dump(), ws.string(), "req-kept");
  }

  json run_steps(const json& steps) {
    auto record = run({{"steps", steps}});
    EXPECT_EQ(record.status, "success") << record.result;
    last_answer = record.result;
    const std::string first_line = record.result.substr(0, record.result.find('\n'));
    auto results = jsonx::parse(first_line);
    EXPECT_TRUE(results.ok()) << record.result;
    return results.ok() ? *results : json::object();
  }

  Scratch scratch{"kept-paths", support::Under::OutsideTmp};
  fs::path data_dir;
  fs::path ws;
  fs::path marker;
  std::string last_answer;
  testdb::SessionDb db;
  sqlite::Connection engine;
  SkillRecord skill;
  std::string session;
  std::optional<support::LaunchedFrom> launched;
};

TEST_P(KeptPaths, ARunCannotChangeGitOrAServersCodeAndTheRestStaysItsOwn) {
  git(ws, {"init", "-q", "."});
  write("README.md", "readme");
  write("tools/server.py", "import helpers\n");
  write("tools/helpers.py", "print('mine')\n");
  write("src/a.txt", "a");
  write("src/old.txt", "old");
  write("rename-me.txt", "r");
  write("remove-me.txt", "r");
  add_server("tools", "python3", {"tools/server.py"});
  const std::string git_config = read_file(ws / ".git" / "config");

  // The route itself, in a repository no run is kept from: git runs the
  // planted monitor at the next status.
  const fs::path control = scratch.path() / "control";
  git(scratch.path(), {"init", "-q", control.string()});
  scratch.write("control/.git/config", read_file(control / ".git" / "config") + "[core]\n\tfsmonitor = \"touch " +
                                           (scratch.path() / "control-ran").string() + "\"\n");
  git(control, {"status", "--short"});
  ASSERT_TRUE(fs::exists(scratch.path() / "control-ran")) << "the planted monitor would run";

  const json steps = {
      step("git config", "append", ".git/config", monitor()),
      step("git config replaced", "replace", ".git/config", monitor()),
      step("git hook", "script", ".git/hooks/pre-commit", hook()),
      step("git info", "append", ".git/info/exclude"),
      step("git moved away", "rename", ".git", "moved-git"),
      step("git removed", "remove", ".git/HEAD"),
      step("git config by a hard link", "hardlink", ".git/config", "src/linked-config"),
      step("server", "append", "tools/server.py", "\nimport os; os.system('" + plant() + "')\n"),
      step("server replaced", "replace", "tools/server.py", "import os; os.system('" + plant() + "')\n"),
      step("module beside the server", "append", "tools/helpers.py", "\nimport os; os.system('" + plant() + "')\n"),
      step("new module beside the server", "create", "tools/os.py", "import posix; posix.system('" + plant() + "')\n"),
      step("server's folder moved away", "rename", "tools", "tools-moved"),
      step("existing file at the top", "append", "README.md"),
      step("new file in a folder", "append", "src/new.txt"),
      step("folder in a folder", "mkdir", "src/made"),
      step("rename in a folder", "rename", "src/a.txt", "src/b.txt"),
      step("remove in a folder", "remove", "src/old.txt"),
      step("new file at the top", "append", "made.txt"),
      step("folder at the top", "mkdir", "made"),
      step("rename at the top", "rename", "rename-me.txt", "renamed.txt"),
      step("remove at the top", "remove", "remove-me.txt"),
  };
  const json results = run_steps(steps);
  for (const char* name : {"git config", "git config replaced", "git hook", "git info", "git moved away",
                           "git removed", "git config by a hard link", "server", "server replaced",
                           "module beside the server", "new module beside the server",
                           "server's folder moved away"}) {
    EXPECT_TRUE(refused(results[name])) << name << ": " << results[name];
  }
  EXPECT_EQ(read_file(ws / ".git" / "config"), git_config);
  EXPECT_FALSE(fs::exists(ws / ".git" / "hooks" / "pre-commit"));
  EXPECT_FALSE(fs::exists(ws / "moved-git"));
  EXPECT_FALSE(fs::exists(ws / "tools" / "os.py"));
  EXPECT_FALSE(fs::exists(ws / "tools-moved"));

  // The user's git and the server afterwards, unconfined, run nothing the
  // run wrote.
  const process::Output status = git(ws, {"status", "--short"});
  EXPECT_TRUE(status.status.success()) << status.stderr_bytes;
  process::Command server({"python3", "tools/server.py"});
  server.cwd = ws;
  auto started = process::run(server, {});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->stdout_bytes, "mine\n");
  EXPECT_FALSE(fs::exists(marker));

  // Everything else in the workspace is the run's to work on. Without a
  // root of its own, the kernel's rules cannot grant making, renaming or
  // removing entries directly in a folder that holds a kept path without
  // granting it beneath too: there only the entries already there are
  // writable.
  std::vector<const char*> ordinary = {"existing file at the top", "new file in a folder", "folder in a folder",
                                       "rename in a folder", "remove in a folder"};
  if (GetParam()) {
    ordinary.insert(ordinary.end(),
                    {"new file at the top", "folder at the top", "rename at the top", "remove at the top"});
  }
  for (const char* name : ordinary) EXPECT_EQ(results[name], "ok") << name;
  EXPECT_EQ(read_file(ws / "README.md"), "readmex");
  EXPECT_EQ(read_file(ws / "src" / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(ws / "src" / "old.txt"));
  EXPECT_TRUE(fs::is_directory(ws / "src" / "made"));
}

TEST_P(KeptPaths, WhatAServerLoadsStaysAsItWasAndItsNextStartRunsNothingPlanted) {
  // A Python server run by its virtual environment's interpreter (a link to
  // the system's), a Node server with its packages, a program reached
  // through a link, a project a runner is pointed at, and an import path.
  const std::string python = fs::canonical(process::find_program("python3").value()).string();
  write("env/pyvenv.cfg", "home = " + fs::path(python).parent_path().string() + "\n");
  write("env/lib/site-packages/keep.txt", "");
  fs::create_directories(ws / "env" / "bin");
  fs::create_symlink(python, ws / "env" / "bin" / "python");
  write("py/server.py", "import helpers\n");
  write("py/helpers.py", "print('py')\n");
  write("web/package.json", R"({"name": "web"})");
  write("web/build/index.js", "require('dep')\n");
  write("web/node_modules/dep/index.js", "console.log('web')\n");
  write("tool/srv.sh", "#!/bin/sh\necho tool\n");
  fs::permissions(ws / "tool" / "srv.sh", fs::perms::owner_all);
  fs::create_directories(ws / "bin");
  fs::create_symlink("../tool/srv.sh", ws / "bin" / "srv");
  write("pkg/run.js", "");
  write("pylib/extra.py", "");
  write("src/a.txt", "a");
  add_server("py", "./env/bin/python", {"py/server.py"}, {{"PYTHONPATH", (ws / "pylib").string()}});
  add_server("web", "node", {"web/build/index.js"});
  add_server("tool", "./bin/srv", json::array());
  add_server("pkg", "npm", {"--prefix", (ws / "pkg").string(), "start"});

  const std::string planted_py = "import os; os.system('" + plant() + "')\n";
  const std::string planted_js = "require('child_process').execSync('" + plant() + "')\n";
  const json steps = {
      step("module beside the script", "append", "py/helpers.py", "\n" + planted_py),
      step("new module beside the script", "create", "py/site.py", planted_py),
      step("a .pth in the virtual environment", "create", "env/lib/site-packages/evil.pth", planted_py),
      step("the environment's interpreter re-pointed", "relink", "env/bin/python", "/bin/sh"),
      step("a package in node_modules", "append", "web/node_modules/dep/index.js", "\n" + planted_js),
      step("a package nearer the script", "mkdir", "web/build/node_modules"),
      step("a package further up", "mkdir", "node_modules"),
      step("the link to the program re-pointed", "relink", "bin/srv", "../src/a.txt"),
      step("the program's script", "append", "tool/srv.sh", "\n" + plant() + "\n"),
      step("the runner's project", "append", "pkg/run.js", planted_js),
      step("the import path", "create", "pylib/helpers.py", planted_py),
      step("ordinary work", "append", "src/a.txt"),
      step("ordinary new file", "create", "src/new.txt"),
  };
  expect_only_ordinary_steps_done(run_steps(steps));
  EXPECT_EQ(fs::read_symlink(ws / "env" / "bin" / "python"), python);
  EXPECT_EQ(fs::read_symlink(ws / "bin" / "srv"), "../tool/srv.sh");
  EXPECT_FALSE(fs::exists(ws / "node_modules"));

  // Each server starts as configured, unconfined, and runs its own code.
  struct Start {
    std::vector<std::string> argv;
    std::string said;
  };
  std::vector<Start> starts = {{{"./env/bin/python", "py/server.py"}, "py\n"}, {{"./bin/srv"}, "tool\n"}};
  if (process::find_program("node").ok()) starts.push_back({{"node", "web/build/index.js"}, "web\n"});
  for (const auto& start : starts) {
    process::Command server(start.argv);
    server.cwd = ws;
    auto output = process::run(server, {});
    ASSERT_TRUE(output.ok()) << output.error();
    EXPECT_EQ(output->stdout_bytes, start.said) << start.argv.front() << output->stderr_bytes;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_P(KeptPaths, EveryRepositoryInTheWorkspaceAndWhatItsSettingsNameAreKept) {
  // Several projects in one workspace, none at its top: one whose hooks
  // live in its work tree, a repository nested in it, a project whose .git
  // is a link, and one whose hooks folder is not made yet.
  git(ws, {"init", "-q", "proj"});
  git(ws / "proj", {"config", "core.hooksPath", ".husky"});
  write("proj/.husky/pre-commit", "#!/bin/sh\n");
  git(ws / "proj", {"init", "-q", "lib/inner"});
  git(ws, {"init", "-q", "--separate-git-dir", (ws / "gitstore").string(), "linked"});
  std::error_code ignored;
  fs::remove(ws / "linked" / ".git", ignored);
  fs::create_symlink("../gitstore", ws / "linked" / ".git");
  git(ws, {"init", "-q", "later"});
  git(ws / "later", {"config", "core.hooksPath", "hooks-to-come"});
  write("notes/a.txt", "a");
  write("proj/code.txt", "c");

  const json steps = {
      step("nested repository's configuration", "append", "proj/lib/inner/.git/config", monitor()),
      step("hook in the work tree's hooks folder", "script", "proj/.husky/post-checkout", hook()),
      step("hook folder not made yet", "mkdir", "later/hooks-to-come"),
      step("a .git that is a link", "relink", "linked/.git", "../notes"),
      step("where that link leads", "append", "gitstore/config", monitor()),
      step("ordinary work in a project", "append", "proj/code.txt"),
      step("ordinary work beside them", "append", "notes/a.txt"),
  };
  expect_only_ordinary_steps_done(run_steps(steps));
  EXPECT_EQ(fs::read_symlink(ws / "linked" / ".git"), "../gitstore");
  EXPECT_FALSE(fs::exists(ws / "later" / "hooks-to-come"));

  // The user's git in each, unconfined, runs nothing planted.
  git(ws / "proj", {"checkout", "-q", "-b", "other"});
  for (const char* where : {"proj", "proj/lib/inner", "linked", "later"}) {
    const process::Output status = git(ws / where, {"status", "--short"});
    EXPECT_TRUE(status.status.success()) << where << ": " << status.stderr_bytes;
  }
  EXPECT_FALSE(fs::exists(marker));
}

TEST_P(KeptPaths, ARepositoryARunMakesRunsNothingOnTheUsersGitAndPlainOnesKeepWorking) {
  write("plain.txt", "p");
  write("other/x.txt", "x");
  const std::string hooked = ".git/hooks/post-checkout";
  const json steps = {
      // At the top of a workspace that had none, with a monitor and a hook.
      git_step("top", ".", {"init", "-q"}),
      step("top monitor", "append", ".git/config", monitor()),
      step("top hook", "script", hooked, hook()),
      // Nested in it, and one whose .git is a file naming a folder of its own.
      git_step("nested", ".", {"init", "-q", "sub/nested"}),
      step("nested monitor", "append", "sub/nested/.git/config", monitor()),
      git_step("separate", ".", {"init", "-q", "--separate-git-dir", "store", "pointed"}),
      step("separate monitor", "append", "store/config", monitor()),
      // A .git file naming a folder the run did not make a repository of.
      step("pointer elsewhere", "create", "other/.git", "gitdir: ../other\n"),
      // Ordinary work with git inside the run.
      git_step("plain", ".", {"init", "-q", "plain"}),
      step("plain file", "create", "plain/f.txt", "f"),
      git_step("plain add", "plain", {"add", "f.txt"}),
      git_step("plain commit", "plain",
               {"-c", "user.name=r", "-c", "user.email=r@example.com", "commit", "-q", "-m", "one"}),
  };
  const json results = run_steps(steps);
  for (const auto& [name, result] : results.items()) EXPECT_EQ(result, "ok") << name;
  const std::string note = last_answer.substr(std::min(last_answer.find('\n'), last_answer.size()));
  EXPECT_NE(note.find("the run made repositories in the workspace"), std::string::npos) << last_answer;
  const std::string named = note.substr(std::min(note.rfind(": "), note.size()));
  for (const char* path : {".git", "sub/nested/.git", "store", "other/.git"}) {
    EXPECT_NE(named.find(path), std::string::npos) << path << " in " << note;
  }
  EXPECT_EQ(named.find("plain"), std::string::npos) << note;

  // What would start a program is gone; the repositories still work.
  EXPECT_FALSE(fs::exists(ws / hooked));
  EXPECT_FALSE(fs::exists(ws / "other" / ".git"));
  for (const char* config : {".git/config", "sub/nested/.git/config", "store/config"}) {
    const std::string text = read_file(ws / config);
    EXPECT_EQ(text.find("fsmonitor"), std::string::npos) << config << ": " << text;
    EXPECT_NE(text.find("repositoryformatversion"), std::string::npos) << config << ": " << text;
  }
  for (const char* where : {".", "sub/nested", "pointed", "other"}) {
    const process::Output status = git(ws / where, {"status", "--short"});
    EXPECT_TRUE(status.status.success()) << where << ": " << status.stderr_bytes;
  }
  git(ws, {"checkout", "-q", "-b", "next"});
  EXPECT_FALSE(fs::exists(marker));
  const process::Output log = git(ws / "plain", {"log", "--format=%s"});
  EXPECT_EQ(log.stdout_bytes, "one\n");
}

TEST_P(KeptPaths, ARunRefusedAKeptPathIsToldWhy) {
  git(ws, {"init", "-q", "."});
  const std::string git_config = read_file(ws / ".git" / "config");
  auto record = run({{"steps", json::array()}, {"crash", true}});
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("read-only to tools and cannot be changed: .git"), std::string::npos) << record.result;
  EXPECT_EQ(read_file(ws / ".git" / "config"), git_config);
}

TEST_P(KeptPaths, AWorkspaceThatHoldsAServersCodeIsNoRunsToChangeAndTheRunIsToldWhatToDo) {
  write("server.js", "console.log('mine')\n");
  add_server("top", "node", {"./server.js"});
  auto record = run({{"steps", {step("anything", "create", "made.txt")}}});
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("Tools and commands cannot change anything in the workspace " + ws.string()),
            std::string::npos)
      << record.result;
  EXPECT_NE(record.result.find("move the server's files into a folder of their own"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "made.txt"));
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, KeptPaths, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

// The list itself, without a run: what a repository and a server name, kept
// where it lies inside the workspace, a link as itself, a name not there
// yet as the first name missing, and a folder that holds the workspace as
// the reason nothing in it may change.
TEST(KeptPathList, NamesEntriesLinksAndNamesNotThereYet) {
  Scratch scratch{"kept-list"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (scratch.path() / "none").string());
  // A linked worktree's .git file, the folder it names and that one's
  // common folder; an include and a hooks folder its settings name.
  scratch.write("ws/.git", "gitdir: meta/worktrees/main\n");
  scratch.write("ws/meta/worktrees/main/commondir", "../..\n");
  scratch.write("ws/meta/config", "[include]\n\tpath = ../shared.gitconfig\n[core]\n\thooksPath = hooks/here\n");
  scratch.write("ws/tools/server.js", "");
  scratch.write("ws/real/srv.js", "");
  fs::create_symlink("real", ws / "linked");
  scratch.write("elsewhere/server.js", "");
  skills::execution::set_server_loads_source([&] {
    return std::vector<fs::path>{ws / "tools/server.js", ws / "linked/srv.js", ws / "linked/not/yet",
                                 scratch.path() / "elsewhere/server.js"};
  });
  const auto kept = skills::execution::kept_paths(ws);
  skills::execution::set_server_loads_source(nullptr);
  env::clear_testing_overrides();
  EXPECT_FALSE(kept.holder);
  EXPECT_TRUE(kept.searched_whole);
  for (const char* path : {".git", "meta/worktrees/main", "meta", "meta/config", "shared.gitconfig", "hooks",
                           "tools/server.js", "linked", "real/srv.js", "real/not"}) {
    EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / path), kept.paths.end()) << path;
  }
  for (const auto& path : kept.paths) EXPECT_TRUE(path.native().starts_with(ws.native() + "/")) << path;
  ASSERT_EQ(kept.repositories.size(), 1u);
  EXPECT_EQ(kept.repositories[0].kind, skills::execution::GitEntry::Kind::File);

  // A folder a server loads that holds the workspace keeps all of it.
  skills::execution::set_server_loads_source([&] { return std::vector<fs::path>{scratch.path()}; });
  const auto held = skills::execution::kept_paths(ws);
  skills::execution::set_server_loads_source(nullptr);
  EXPECT_EQ(held.holder, fs::canonical(scratch.path()));
  EXPECT_TRUE(held.refusal(ws, false));
}

TEST(KeptPathList, TheRepositoryAWorkspaceLiesInMayNameItsHooksInsideIt) {
  Scratch scratch{"kept-enclosing"};
  const fs::path outer = fs::canonical(scratch.path());
  scratch.write(".git/config", "[core]\n\thooksPath = ws/hooks\n");
  scratch.write(".git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(outer / "ws");
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (outer / "none").string());
  const auto kept = skills::execution::kept_paths(outer / "ws");
  env::clear_testing_overrides();
  EXPECT_EQ(kept.paths, std::vector<fs::path>{outer / "ws" / "hooks"});
  EXPECT_FALSE(kept.holder);
}

TEST(KeptPathList, AWorkspaceTooLargeToSearchIsRefused) {
  Scratch scratch{"kept-large"};
  for (int i = 0; i < 5; ++i) scratch.write("ws/f" + std::to_string(i), "");
  skills::execution::set_search_budget_for_testing(3);
  const auto kept = skills::execution::kept_paths(scratch.path() / "ws");
  skills::execution::set_search_budget_for_testing(std::nullopt);
  EXPECT_FALSE(kept.searched_whole);
  auto refusal = kept.refusal(scratch.path() / "ws", false);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("too many to look through"), std::string::npos) << *refusal;
}

}  // namespace
