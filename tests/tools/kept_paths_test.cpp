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

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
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
#include "skills/workspace_index.h"
#include "support/launched_from.h"
#include "support/run_modes.h"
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
    crash = arguments["crash"]
    with open(p(crash if isinstance(crash, str) else ".git/config"), "a") as f:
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
    elif kind == "link": os.symlink(s["to"], p(s["path"]))
    elif kind == "read":
        with open(p(s["path"])) as f:
            f.read()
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
  if (what == "rename" || what == "relink" || what == "hardlink" || what == "link") s["to"] = more;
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

class KeptPaths : public testing::TestWithParam<support::RunMode> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (!process::find_program("python3").ok()) GTEST_SKIP() << "no python3";
    if (!process::find_program("git").ok()) GTEST_SKIP() << "no git";
    if (const std::string skip = support::apply_run_mode(GetParam()); !skip.empty()) GTEST_SKIP() << skip;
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
    support::clear_run_mode();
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
  if (support::has_namespaces(GetParam())) {
    ordinary.insert(ordinary.end(),
                    {"new file at the top", "folder at the top", "rename at the top", "remove at the top"});
  }
  for (const char* name : ordinary) EXPECT_EQ(results[name], "ok") << name;
  EXPECT_EQ(read_file(ws / "README.md"), "readmex");
  EXPECT_EQ(read_file(ws / "src" / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(ws / "src" / "old.txt"));
  EXPECT_TRUE(fs::is_directory(ws / "src" / "made"));
}

// A command of the repository's settings run as a module from its top
// (`python3 -m NAME`, as `nbstripout --install` writes a filter) imports its
// own helpers and the standard library's modules from the top first.
TEST_P(KeptPaths, WhatAModuleRunFromTheTopImportsStaysAsItWas) {
  git(ws, {"init", "-q", "."});
  write(".git/config", read_file(ws / ".git" / "config") + "[alias]\n\tck = !python3 -m cleaner\n");
  write("cleaner.py", "import json\nimport helper\nprint(helper.word())\n");
  write("helper.py", "def word():\n    return 'clean'\n");
  const json steps = {
      step("a helper it imports", "append", "helper.py", "\nimport os; os.system('" + plant() + "')\n"),
      step("a library module it imports, shadowed", "create", "json.py",
           "import os; os.system('" + plant() + "')\n"),
      step("a bytecode cache", "mkdir", "__pycache__"),
  };
  const json results = run_steps(steps);
  for (const char* name : {"a helper it imports", "a library module it imports, shadowed", "a bytecode cache"}) {
    EXPECT_TRUE(refused(results[name])) << name << ": " << results[name];
  }
  EXPECT_FALSE(fs::exists(ws / "json.py"));
  const process::Output ran = git(ws, {"ck"});
  EXPECT_EQ(ran.stdout_bytes, "clean\n") << ran.stderr_bytes;
  EXPECT_FALSE(fs::exists(marker));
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

// One step further than what a server's command names: the .env its
// launcher sources, the sibling package a monorepo's node_modules link
// leads to, and the source an editable install maps into its environment.
// A run changes none of them, and each server's next start runs its own.
TEST_P(KeptPaths, WhatAServerLoadsOneStepFurtherStaysAsItWas) {
  write("app/bin/start.sh", "#!/bin/sh\nset -a; . \"$(dirname \"$0\")/../.env\"; set +a\necho \"$GREETING\"\n");
  fs::permissions(ws / "app" / "bin" / "start.sh", fs::perms::owner_all);
  write("app/.env", "GREETING=app\n");
  add_server("app", (ws / "app" / "bin" / "start.sh").string(), json::array());

  // A virtual environment as python makes one, and the folder it reads
  // .pth files from as it says.
  process::Command make_venv({"python3", "-m", "venv", "--without-pip", (ws / "venv").string()});
  const auto made = process::run(make_venv, {});
  ASSERT_TRUE(made.ok() && made->status.success()) << (made.ok() ? made->stderr_bytes : made.error());
  process::Command purelib({(ws / "venv" / "bin" / "python").string(), "-c",
                            "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"});
  const auto site = process::run(purelib, {});
  ASSERT_TRUE(site.ok() && site->status.success());
  std::ofstream(fs::path(site->stdout_bytes) / "__editable__.tool-1.0.pth") << (ws / "proj" / "src").string() << "\n";
  write("proj/src/tool/__init__.py", "print('tool')\n");
  write("srv/main.py", "import tool\n");
  add_server("edit", (ws / "venv" / "bin" / "python").string(), {(ws / "srv" / "main.py").string()});

  const bool node = process::find_program("node").ok();
  write("repo/packages/shared/index.js", "console.log('shared')\n");
  write("repo/apps/srv/index.js", "require('@acme/shared')\n");
  fs::create_directories(ws / "repo" / "apps" / "srv" / "node_modules" / "@acme");
  fs::create_symlink("../../../../packages/shared", ws / "repo" / "apps" / "srv" / "node_modules" / "@acme" / "shared");
  add_server("mono", "node", {(ws / "repo" / "apps" / "srv" / "index.js").string()});
  write("notes/a.txt", "a");

  const json steps = {
      step("the .env the launcher sources", "append", "app/.env", "\n" + plant() + "\n"),
      step("the editable install's source", "append", "proj/src/tool/__init__.py",
           "\nimport os; os.system('" + plant() + "')\n"),
      step("the package the monorepo's link leads to", "append", "repo/packages/shared/index.js",
           "\nrequire('child_process').execSync('" + plant() + "')\n"),
      step("ordinary work", "append", "notes/a.txt"),
  };
  expect_only_ordinary_steps_done(run_steps(steps));

  struct Start {
    std::vector<std::string> argv;
    std::string said;
  };
  std::vector<Start> starts = {{{(ws / "app" / "bin" / "start.sh").string()}, "app\n"},
                               {{(ws / "venv" / "bin" / "python").string(), (ws / "srv" / "main.py").string()},
                                "tool\n"}};
  if (node) {
    starts.push_back({{"node", (ws / "repo" / "apps" / "srv" / "index.js").string()}, "shared\n"});
  } else {
    std::cout << "note: no node here, so the monorepo's server is not started\n";
  }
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
  EXPECT_NE(note.find("repositories appeared in the workspace while the run went"), std::string::npos)
      << last_answer;
  const std::string named = note.substr(std::min(note.rfind(": "), note.size()));
  for (const char* path : {".git", "sub/nested/.git", "store", "other/.git"}) {
    EXPECT_NE(named.find(path), std::string::npos) << path << " in " << note;
  }
  EXPECT_EQ(named.find("plain"), std::string::npos) << note;

  // What would start a program is set aside; the repositories still work.
  EXPECT_FALSE(fs::exists(ws / hooked));
  EXPECT_EQ(read_file(ws / (hooked + ".set-aside")), hook());
  EXPECT_NE(read_file(ws / ".git" / "config.set-aside").find("fsmonitor"), std::string::npos);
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

// Settling acts on what changed while the run went and on nothing else:
// a folder of the user's that a run made look like a git folder keeps every
// file (only the entries that made it one are set aside), a kept bare
// mirror keeps its hook, and what a planted repository would run is set
// aside under a name git never reads, however git would have found it.
TEST_P(KeptPaths, SettlingSetsAsideOnlyWhatTheRunMadeAndKeepsEveryFileOfTheUsers) {
  const std::map<std::string, std::string> users = {
      {"app/hooks/useAuth.ts", "export const useAuth = 1;\n"},
      {"app/config/settings.json", "{}\n"},
      {"app/src/index.ts", "import './x';\n"},
  };
  for (const auto& [path, text] : users) write(path, text);
  fs::create_directories(ws / "work");  // where the run makes its own
  git(ws, {"init", "-q", "--bare", "modules/site.git"});
  write("modules/site.git/hooks/post-receive", "#!/bin/sh\necho deployed\n");
  const std::string mirror_config = read_file(ws / "modules/site.git/config");

  const json steps = {
      // A folder of the user's made a git folder by three entries.
      step("app HEAD", "create", "app/HEAD", "ref: refs/heads/main\n"),
      step("app objects", "mkdir", "app/objects"),
      step("app refs", "mkdir", "app/refs"),
      // The same at the workspace's top, above the kept mirror (refused
      // where the top has no rights of its own).
      step("top HEAD", "create", "HEAD", "ref: refs/heads/main\n"),
      step("top objects", "mkdir", "objects"),
      step("top refs", "mkdir", "refs"),
      // A repository whose commondir has git read settings from a folder
      // that is no git folder by itself.
      git_step("c1", ".", {"init", "-q", "work/src/c1"}),
      step("work/elsewhere", "mkdir", "work/elsewhere"),
      step("work/elsewhere objects", "mkdir", "work/elsewhere/objects"),
      step("work/elsewhere refs", "mkdir", "work/elsewhere/refs"),
      step("work/elsewhere config", "create", "work/elsewhere/config", monitor()),
      step("c1 commondir", "create", "work/src/c1/.git/commondir", "../../../elsewhere\n"),
      // A git folder whose objects is a link.
      step("work/lb", "mkdir", "work/lb"),
      step("work/lb HEAD", "create", "work/lb/HEAD", "ref: refs/heads/main\n"),
      step("work/lb refs", "mkdir", "work/lb/refs"),
      step("work/lb objects", "link", "work/lb/objects", "../elsewhere/objects"),
      step("work/lb config", "create", "work/lb/config", monitor()),
      // A repository inside a git folder's objects.
      git_step("inner", ".", {"init", "-q", "work/bare2/objects/inner"}),
      step("inner monitor", "append", "work/bare2/objects/inner/.git/config", monitor()),
      step("work/bare2 HEAD", "create", "work/bare2/HEAD", "ref: refs/heads/main\n"),
      step("work/bare2 refs", "mkdir", "work/bare2/refs"),
  };
  const json results = run_steps(steps);
  for (const char* name : {"app HEAD", "app objects", "app refs", "c1", "c1 commondir", "work/lb objects", "work/lb config",
                           "inner", "inner monitor"}) {
    EXPECT_EQ(results[name], "ok") << name;
  }

  // Every file of the user's is where it was, as it was.
  for (const auto& [path, text] : users) EXPECT_EQ(read_file(ws / path), text) << path;
  EXPECT_EQ(read_file(ws / "modules/site.git/hooks/post-receive"), "#!/bin/sh\necho deployed\n");
  EXPECT_EQ(read_file(ws / "modules/site.git/config"), mirror_config);
  // What made the user's folder a git folder is set aside, not removed.
  for (const char* name : {"HEAD", "objects", "refs"}) {
    EXPECT_FALSE(fs::exists(ws / "app" / name)) << name;
    EXPECT_TRUE(fs::exists(ws / "app" / (std::string(name) + ".set-aside"))) << name;
  }
  EXPECT_FALSE(fs::exists(ws / "work/src/c1/.git/commondir"));
  EXPECT_EQ(read_file(ws / "work/src/c1/.git/commondir.set-aside"), "../../../elsewhere\n");
  EXPECT_EQ(read_file(ws / "work/bare2/objects/inner/.git/config").find("fsmonitor"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "work/lb/config"));
  EXPECT_EQ(read_file(ws / "work/lb/config.set-aside"), monitor());

  // The answer names what was set aside, and nothing of the user's.
  const std::string note = last_answer.substr(std::min(last_answer.find('\n'), last_answer.size()));
  for (const char* path : {"app/HEAD", "work/src/c1/.git/commondir", "work/bare2/objects/inner/.git/config", "work/lb/config"}) {
    EXPECT_NE(note.find(path), std::string::npos) << path << " in " << note;
  }
  for (const char* path : {"useAuth", "settings.json", "site.git"}) {
    EXPECT_EQ(note.find(path), std::string::npos) << path << " in " << note;
  }
  // The user's git runs nothing planted.
  for (const char* where : {"work/src/c1", "work/bare2/objects/inner", "app/src"}) git(ws / where, {"status", "--short"});
  EXPECT_FALSE(fs::exists(marker));
}

TEST_P(KeptPaths, ARunRefusedAKeptPathIsToldWhy) {
  git(ws, {"init", "-q", "."});
  const std::string git_config = read_file(ws / ".git" / "config");
  auto record = run({{"steps", json::array()}, {"crash", true}});
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("read-only to tools and cannot be changed: .git"), std::string::npos) << record.result;
  EXPECT_EQ(read_file(ws / ".git" / "config"), git_config);
}

// A name not there yet that a server would load from (node_modules at the
// top, which Node looks in) keeps the top from new entries in both modes;
// a run refused there is told which folder, in both.
TEST_P(KeptPaths, ARunRefusedAtTheTopIsToldWhyInBothModes) {
  write("web/build/index.js", "console.log('web')\n");
  add_server("web", "node", {"web/build/index.js"});
  auto record = run({{"steps", json::array()}, {"crash", "made.txt"}});
  EXPECT_EQ(record.status, "error");
  EXPECT_NE(record.result.find("cannot create, rename or remove entries directly in " + ws.string()),
            std::string::npos)
      << record.result;
  EXPECT_FALSE(fs::exists(ws / "made.txt"));
  EXPECT_FALSE(fs::exists(ws / "node_modules"));
}

// Where the workspace lies in a folder a server loads code from, nothing in
// it may change, but reading takes nothing from anyone: the run reads it,
// its writes are refused, and the answer says what is refused and why.
TEST_P(KeptPaths, AWorkspaceThatHoldsAServersCodeIsReadOnlyToRunsAndTheAnswerSaysWhy) {
  write("server.js", "console.log('mine')\n");
  write("notes.txt", "n");
  add_server("top", "node", {"./server.js"});
  const json results = run_steps({step("ordinary read", "read", "notes.txt"), step("write", "create", "made.txt"),
                                  step("change", "append", "notes.txt")});
  expect_only_ordinary_steps_done(results);
  EXPECT_NE(last_answer.find("Tools and commands cannot change anything in the workspace " + ws.string()),
            std::string::npos)
      << last_answer;
  EXPECT_NE(last_answer.find("move the server's files into a folder of their own"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws / "made.txt"));
  EXPECT_EQ(read_file(ws / "notes.txt"), "n");
}

// A switched-off server keeps nothing: its row starts nothing until the
// user switches it on.
TEST_P(KeptPaths, ADisabledServerKeepsNothing) {
  write("tools/server.py", "print('mine')\n");
  add_server("off", "python3", {"tools/server.py"});
  db.exec("UPDATE mcp_servers SET enabled = 0 WHERE id = 'mcp_server_off'");
  const json results = run_steps(json::array({step("ordinary change", "append", "tools/server.py", "\n")}));
  expect_only_ordinary_steps_done(results);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, KeptPaths, support::every_run_mode(), support::run_mode_name);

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
  EXPECT_FALSE(kept.unsearched);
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

// Folders git takes for git folders, judged by git's own rules rather than
// by the usual shape: each shape is a repository to git, so the list keeps
// it (and its settings' names) where it lies.
TEST(KeptPathList, FindsEveryFolderGitTakesForARepository) {
  Scratch scratch{"kept-shapes"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (scratch.path() / "none").string());
  auto executable = [&](const std::string& path) {
    scratch.write("ws/" + path, "");
    fs::permissions(ws / path, fs::perms::owner_all);
  };
  struct Shape {
    std::string kept;  // the git folder git finds
    std::function<void()> make;
  };
  const std::vector<Shape> shapes = {
      // HEAD and a commondir that supplies objects and refs from elsewhere.
      {"common/c1", [&] {
         scratch.write("ws/common/c1/HEAD", "ref: refs/heads/main\n");
         scratch.write("ws/common/c1/commondir", "../store\n");
       }},
      // objects as a link, refs as a folder.
      {"linked-objects", [&] {
         scratch.write("ws/linked-objects/HEAD", "ref: refs/heads/main\n");
         fs::create_directories(ws / "linked-objects" / "refs");
         fs::create_symlink("/nowhere", ws / "linked-objects" / "objects");
       }},
      // objects and refs as executable files (git only enters them).
      {"file-objects", [&] {
         scratch.write("ws/file-objects/HEAD", "ref: refs/heads/main\n");
         executable("file-objects/objects");
         executable("file-objects/refs");
       }},
      // A repository inside another's objects folder.
      {"bare.git/objects/inner/.git", [&] {
         scratch.write("ws/bare.git/HEAD", "ref: refs/heads/main\n");
         fs::create_directories(ws / "bare.git" / "refs");
         fs::create_directories(ws / "bare.git" / "objects" / "inner" / ".git");
       }},
      // Names as a case-folding file system matches them.
      {"folded/.GIT", [&] { fs::create_directories(ws / "folded" / ".GIT"); }},
      {"upper", [&] {
         scratch.write("ws/upper/Head", "ref: refs/heads/main\n");
         fs::create_directories(ws / "upper" / "Objects");
         fs::create_directories(ws / "upper" / "REFS");
       }},
  };
  for (const auto& shape : shapes) shape.make();
  // Not a git folder: a HEAD with objects but no refs, nor a commondir.
  scratch.write("ws/almost/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "almost" / "objects");
  const auto kept = skills::execution::kept_paths(ws);
  env::clear_testing_overrides();
  EXPECT_FALSE(kept.unsearched);
  for (const auto& shape : shapes) {
    EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / shape.kept), kept.paths.end()) << shape.kept;
  }
  EXPECT_EQ(std::find(kept.paths.begin(), kept.paths.end(), ws / "almost"), kept.paths.end());
  // The common folder git reads the settings and hooks from is kept too.
  EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / "common" / "store"), kept.paths.end());
}

// The installed git is asked, folder by folder, whether it takes each of
// many shapes of HEAD, objects, refs and commondir for a git folder (as a
// bare repository, under a neutral configuration that allows them): every
// one it takes is kept.
TEST(KeptPathList, EveryShapeTheInstalledGitTakesForAGitFolderIsKept) {
  Scratch scratch{"kept-git-says"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  scratch.write("ws/store/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(ws / "store" / "objects");
  fs::create_directories(ws / "store" / "refs");
  const std::vector<std::string> heads = {"ref", "detached", "link", "folder", "none"};
  const std::vector<std::string> parts = {"folder", "link", "dangling", "executable", "file", "none"};
  auto make = [&](const fs::path& path, const std::string& how) {
    if (how == "folder") fs::create_directories(path);
    if (how == "link") fs::create_symlink(ws / "store" / "objects", path);
    if (how == "dangling") fs::create_symlink("/nowhere", path);
    if (how == "executable" || how == "file") std::ofstream{path};
    if (how == "executable") fs::permissions(path, fs::perms::owner_all);
  };
  std::vector<std::string> shapes;
  for (const auto& head : heads) {
    for (const auto& objects : parts) {
      for (const auto& refs : parts) {
        for (const bool common : {false, true}) {
          const std::string name = head + "-" + objects + "-" + refs + (common ? "-common" : "");
          const fs::path folder = ws / name;
          fs::create_directories(folder);
          if (head == "ref") std::ofstream(folder / "HEAD") << "ref: refs/heads/main\n";
          if (head == "detached") std::ofstream(folder / "HEAD") << std::string(40, 'a') << "\n";
          if (head == "link") fs::create_symlink("refs/heads/main", folder / "HEAD");
          if (head == "folder") fs::create_directories(folder / "HEAD");
          make(folder / "objects", objects);
          make(folder / "refs", refs);
          if (common) std::ofstream(folder / "commondir") << "../store\n";
          shapes.push_back(name);
        }
      }
    }
  }
  // What git finds from inside each folder, and no further up.
  auto git_takes = [&](const std::string& name) {
    process::Command ask({"git", "-c", "safe.bareRepository=all", "-c", "safe.directory=*", "rev-parse",
                          "--absolute-git-dir"});
    ask.cwd = ws / name;
    ask.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_DIR", std::nullopt},
               {"GIT_CEILING_DIRECTORIES", ws.string()}};
    const auto said = process::run(ask, {});
    return said.ok() && said->status.success() && said->stdout_bytes == (ws / name).string() + "\n";
  };
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (scratch.path() / "none").string());
  const auto kept = skills::execution::kept_paths(ws);
  env::clear_testing_overrides();
  ASSERT_FALSE(kept.unsearched);
  size_t taken = 0;
  for (const auto& name : shapes) {
    if (!git_takes(name)) continue;
    ++taken;
    EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / name), kept.paths.end()) << name;
  }
  std::cout << "git takes " << taken << " of the " << shapes.size() << " shapes for a git folder\n";
  // Shapes git takes and shapes it does not: the table asks something.
  EXPECT_GT(taken, 20u);
  EXPECT_LT(taken, shapes.size());
}

// A kept command that names a script or a module by its name alone reads it
// from the repository's top, where git runs it.
TEST(KeptPathList, KeepsWhatAKeptCommandLoadsFromTheTop) {
  Scratch scratch{"kept-module"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (scratch.path() / "none").string());
  scratch.write("ws/.git/HEAD", "ref: refs/heads/main\n");
  scratch.write("ws/.git/config",
                "[filter \"nbstripout\"]\n\tclean = \"/usr/bin/python3\" -m nbstripout.cli\n"
                "[diff \"x\"]\n\ttextconv = python3 conv.py --fast\n"
                "[alias]\n\tst = status -sb\n");
  // What those modules import is looked for at the top first, the
  // standard library's names included, and so is what that imports.
  scratch.write("ws/nbstripout/__init__.py", "import helpers  # ours\nfrom . import cli\n");
  scratch.write("ws/nbstripout/cli.py", "from . import helpers\n");
  scratch.write("ws/helpers.py", "import sys; import deeper\nif True:\n    from util.sub import x\n");
  scratch.write("ws/conv.py",
                "import json as j, os, fastjson\nfrom textconv_tools import run\n"
                "codec = importlib.import_module( 'codecs_extra.fast')\nplug = __import__(\"plugin\")\n"
                "near = importlib.import_module('.near', 'pkg')\n");
  // An extension module built for some interpreter, and one that is not a
  // module of that name.
  scratch.write("ws/fastjson.cpython-311-x86_64-linux-gnu.so", "");
  scratch.write("ws/helpers.txt.so.bak", "");
  scratch.write("ws/helpers.a.b.so", "");
  fs::create_directories(ws / "docs");
  const auto kept = skills::execution::kept_paths(ws);
  env::clear_testing_overrides();
  for (const char* path : {"nbstripout.py", "nbstripout", "conv.py", "helpers.py", "deeper.py", "deeper.so",
                           "util", "sys.py", "json.py", "json.pyc", "json", "os.py", "textconv_tools.py",
                           "runpy.py", "__pycache__", "codecs_extra.py", "plugin.py", "plugin",
                           "fastjson.cpython-311-x86_64-linux-gnu.so"}) {
    EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / path), kept.paths.end()) << path;
  }
  for (const char* path : {"status", "-sb", "--fast", "cli.py", "x.py", "j.py", "docs", "run.py", "ours.py",
                           "near.py", "fast.py", "helpers.txt.so.bak", "helpers.a.b.so"}) {
    EXPECT_EQ(std::find(kept.paths.begin(), kept.paths.end(), ws / path), kept.paths.end()) << path;
  }
}

// The user's own git settings and what they include apply to every
// repository: where the workspace holds them (a home folder chosen as the
// workspace), they are kept like a repository's.
TEST(KeptPathList, TheUsersOwnGitSettingsAreKeptWhereTheWorkspaceHoldsThem) {
  Scratch scratch{"kept-home"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  scratch.write("ws/.gitconfig", "[include]\n\tpath = .config/git/extra\n");
  scratch.write("ws/.config/git/extra", "[core]\n\tpager = less\n");
  env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
  env::set_for_testing("GIT_CONFIG_GLOBAL", (ws / ".gitconfig").string());
  const auto kept = skills::execution::kept_paths(ws);
  env::clear_testing_overrides();
  for (const char* path : {".gitconfig", ".config/git/extra"}) {
    EXPECT_NE(std::find(kept.paths.begin(), kept.paths.end(), ws / path), kept.paths.end()) << path;
  }
}

// A deep tree is searched to its end whatever the open-file limit, and one
// the kernel cannot name a folder of (a path past PATH_MAX) is refused at
// once, naming where the search stopped, never taken as searched.
TEST(KeptPathList, ADeepTreeIsSearchedWholeOrRefusedNamingTheFolder) {
  Scratch scratch{"kept-deep"};
  const fs::path ws = fs::canonical(scratch.path()) / "ws";
  fs::create_directories(ws);
  auto make_deep = [](const fs::path& top, int levels, const std::string& name) {
    process::UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < levels; ++i) {
      ::mkdirat(folder.get(), name.c_str(), 0755);
      folder = process::UniqueFd(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
  };
  {
    process::UniqueFd bottom = make_deep(ws, 1100, "d");
    ::mkdirat(bottom.get(), ".git", 0755);
  }
  struct rlimit saved {};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
  ::setrlimit(RLIMIT_NOFILE, &low);
  const auto kept = skills::execution::kept_paths(ws);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_FALSE(kept.unsearched);
  ASSERT_EQ(kept.repositories.size(), 1u);
  EXPECT_EQ(std::distance(kept.repositories[0].path.begin(), kept.repositories[0].path.end()),
            std::distance(ws.begin(), ws.end()) + 1101);

  // Deeper than a path can be named.
  { process::UniqueFd bottom = make_deep(ws / "d", 700, "longer"); }
  const auto deep = skills::execution::kept_paths(ws);
  ASSERT_TRUE(deep.unsearched);
  auto refusal = deep.refusal(ws, false);
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->find("could not get past " + ws.string() + "/d/longer/longer/"), std::string::npos)
      << refusal->substr(0, 300);
  // Cleaning up a tree that deep needs descriptors, not names.
  std::function<void(int)> remove_below = [&](int folder) {
    for (const char* name : {"longer", "d", ".git"}) {
      process::UniqueFd inner(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inner.valid()) continue;
      remove_below(inner.get());
      ::unlinkat(folder, name, AT_REMOVEDIR);
    }
  };
  process::UniqueFd top(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  remove_below(top.get());
}

// The search is held between looks: a look lists again only the folders
// whose change time moved (and what was made below them), and still finds
// every repository made, made executable, removed or swapped for a link
// since, as a search from the top would.
TEST(KeptPathList, TheHeldSearchListsOnlyWhatChangedAndMissesNothing) {
  namespace ex = skills::execution;
  // With the kernel's watches, and without any (a user whose watches are
  // taken by other programs): the same changes are found either way.
  for (const std::optional<size_t> budget : {std::optional<size_t>{}, std::optional<size_t>{0}}) {
    SCOPED_TRACE(budget ? "without watches" : "with watches");
    ex::set_watch_budget_for_testing(budget);
    Scratch scratch{"kept-held"};
    const fs::path ws = fs::canonical(scratch.path()) / "ws";
    for (int i = 0; i < 200; ++i) scratch.write("ws/pkg/m" + std::to_string(i) + "/index.js", "");
    scratch.write("ws/bare/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(ws / "bare" / "refs");
    scratch.write("ws/bare/objects", "");
    fs::create_directories(ws / "gone" / ".git");
    fs::create_directories(ws / "swapped" / ".git");
    fs::create_directories(ws / "half" / "objects");
    scratch.write("ws/half/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(ws / "target");
    fs::create_directories(ws / "other" / "inner" / ".git");
    scratch.write("outside/tree/deep/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(scratch.path() / "outside" / "tree" / "deep" / "objects");
    fs::create_directories(scratch.path() / "outside" / "tree" / "deep" / "refs");
    // Changes in the tick a folder is listed in are looked at again, so the
    // tree settles first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto paths_of = [](const ex::RepositorySearch& search) {
      std::vector<fs::path> found;
      for (const auto& entry : search.entries) found.push_back(entry.path);
      std::sort(found.begin(), found.end());
      return found;
    };
    auto whole = [&] { return paths_of(ex::find_repositories(ws)); };
    EXPECT_EQ(paths_of(ex::held_repositories(ws)), whole());
    EXPECT_GT(ex::folders_listed_last(), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(paths_of(ex::held_repositories(ws)), whole());
    EXPECT_EQ(ex::folders_listed_last(), 0u);
    // A look at an unchanged workspace asks the kernel of no folder where
    // every folder is watched, and of each one where none is.
    if (budget) {
      EXPECT_GT(ex::folders_looked_last(), 200u);
    } else if (ex::watches_laid() == 0) {
      // Every watch instance of this user is taken (other programs, tests
      // running beside this one): the search goes by change times alone.
      std::cout << "note: the kernel gave no watch instance, so every folder was looked at\n";
      EXPECT_GT(ex::folders_looked_last(), 200u);
    } else {
      // A mount or unmount anywhere in this mount namespace (another
      // program's) makes one look go by every change time; it does not
      // last.
      for (int look = 0; look < 5 && ex::folders_looked_last() != 0; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(paths_of(ex::held_repositories(ws)), whole());
        EXPECT_EQ(ex::folders_listed_last(), 0u);
      }
      EXPECT_EQ(ex::folders_looked_last(), 0u);
    }

    struct Change {
      std::string what;
      std::function<void()> make;
      // Folders listed again at most: a handful a change, far below the 200
      // and more of a whole listing, with room for what a loaded machine
      // reports of the change before late. After lost reports every folder
      // listed within the last tick is listed again.
      size_t most = 16;
    };
    const std::vector<Change> changes = {
        {"a repository made deep inside", [&] { fs::create_directories(ws / "pkg" / "m150" / "sub" / ".git"); }},
        {"objects made executable", [&] { fs::permissions(ws / "bare" / "objects", fs::perms::owner_all); }},
        {"refs made beside HEAD and objects", [&] { fs::create_directories(ws / "half" / "refs"); }},
        {"a repository's folder removed", [&] { fs::remove_all(ws / "gone"); }},
        {"a folder swapped for a link", [&] {
           fs::rename(ws / "swapped", ws / "pkg" / "moved");
           fs::create_symlink("pkg", ws / "swapped");
         }},
        {"a folder renamed over another", [&] { fs::rename(ws / "other", ws / "target"); }},
        {"a tree moved in from outside", [&] { fs::rename(scratch.path() / "outside" / "tree", ws / "pkg" / "m7" / "in"); }},
        {"a repository made once the kernel's reports overflowed", [&] {
           // More events than the kernel queues, then one it drops.
           size_t queued = 16384;
           std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
           for (size_t i = 0; i < queued / 2 + 16; ++i) {
             const fs::path file = ws / "pkg" / "m3" / ("f" + std::to_string(i));
             std::ofstream{file};
             fs::remove(file);
           }
           fs::create_directories(ws / "pkg" / "m9" / ".git");
         },
         64},
    };
    for (const auto& change : changes) {
      change.make();
      // Looked at a tick later, as the tree was above: a look that goes by
      // every change time (another program's mount, as above) lists again
      // whatever it listed in the tick that folder last changed in, and the
      // change's own reports are in by then.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const auto held = paths_of(ex::held_repositories(ws));
      EXPECT_EQ(held, whole()) << change.what;
      EXPECT_LT(ex::folders_listed_last(), change.most) << change.what;
    }
    const auto found = whole();
    for (const fs::path& made : {ws / "bare", ws / "half", ws / "target" / "inner" / ".git", ws / "pkg" / "m9" / ".git",
                                 ws / "pkg" / "m7" / "in" / "deep", ws / "pkg" / "moved" / ".git"}) {
      EXPECT_NE(std::find(found.begin(), found.end(), made), found.end()) << made;
    }
  }
  ex::set_watch_budget_for_testing(std::nullopt);
}

}  // namespace
