/*
 * Runs skills through execute_skill against a test database and checks both the record handed back
 * and the row stored for it. Each test builds a skill record, either a built-in or a script
 * written into a scratch folder, and sends it through run with JSON arguments. Tables of cases
 * cover what a script receives, how its output becomes a result, what is checked before it starts
 * and how handler types are told apart. The last two tests start a node process that never ends
 * and check that a time-out or a cancellation takes its child down too. Nothing here skips, so
 * node and python must be installed.
 */
#include "skills/execution.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/generation_registry.h"
#include "db/database.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "sessions/session_db.h"
#include "support/sleepers.h"
#include "tools_fixture.h"

namespace {

using skills::SkillRecord;
using skills::execution::execute_skill;
using skills::execution::SkillInvocation;
using namespace tools_test;

// Echoes what the script received and where it ran, padded with blanks that
// the executor trims.
constexpr const char* kNodeEcho = R"(const fs = require('fs');
const input = fs.readFileSync(0, 'utf8');
process.stdout.write('  ' + JSON.stringify({input, cwd: process.cwd(), via: 'node'}) + '\n\n');
)";
constexpr const char* kPythonEcho = R"(import json, os, sys
data = sys.stdin.read()
print(json.dumps({"input": data, "cwd": os.getcwd(), "via": "python"}))
)";
// Starts a grandchild that would outlive the script, records its pid in its
// own folder (which the tests make its workspace: the one folder a script may
// write in), and never ends by itself.
// Starts "sleep <seconds>", notes that it did, and waits for ever.
std::string node_hang(const std::string& seconds) {
  // The seconds become part of the child's command line, which lets a test look for its own
  // sleeper among others. Ignoring stdio keeps the child off the script's output pipes, and the
  // interval keeps node's event loop alive. The pid file has a relative name, so it lands in the
  // folder the script runs in.
  return R"(const { spawn } = require('child_process');
const fs = require('fs');
const child = spawn('sleep', [')" +
         seconds + R"('], { stdio: 'ignore' });
fs.writeFileSync('sleeper.pid', child.pid + '\n');
setInterval(() => {}, 1000);
)";
}

class Execution : public testing::Test {
 protected:
  void SetUp() override {
    agent = db.add_agent("Tooling");
    session = db.add_session(agent);
    // execute_skill writes through this connection while stored and the counts read through db, so
    // both have to point at the same file.
    auto opened = db::open_plain_connection(db.state().db_file);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an unopened
    // engine.
    ASSERT_TRUE(opened.ok()) << opened.error();
    engine = opened.take_value();
  }
  // Runs however a test ends, so a fixed clock cannot leak into the next test of the process.
  void TearDown() override { util::set_clock_for_testing({}); }

  // The handler type is set on the record alone, and execution goes by that record. Tables ask for
  // the same name several times (calculator, filesystem_write), so add_skill has to accept a name
  // it already added.
  SkillRecord builtin(const std::string& name, const std::string& handler = "builtin") {
    SkillRecord skill;
    skill.id = db.add_skill(name);
    skill.name = name;
    skill.handlerType = handler;
    skill.permissionLevel = "safe";
    return skill;
  }

  // A script skill whose package folder holds `entry` with `source`.
  SkillRecord script(const std::string& name, const std::string& entry, const std::string& source,
                     std::optional<std::string> runtime = std::nullopt) {
    // Handler type "command" is what sends a skill to a script instead of a built-in. With no
    // runtime given, main.js is expected to run under node.
    SkillRecord skill = builtin(name, "command");
    skill.installPath = (packages.path() / name).string();
    skill.entry = entry;
    skill.runtime = std::move(runtime);
    // The skill's name is its package folder, so two scripts with the same name and entry would
    // overwrite each other; each case in a table needs its own name.
    packages.write(name + "/" + entry, source);
    return skill;
  }

  // No test opens a generation under the default request id; a test that wants to cancel has to
  // pass the id it registered.
  SkillInvocation run(const SkillRecord& skill, const std::string& arguments,
                      std::optional<std::string> workspace = std::nullopt, const std::string& request = "req-tools",
                      skills::execution::ExecuteLimits limits = {}) {
    return execute_skill(engine, session, skill, arguments, workspace, request, limits);
  }

  // The column is pasted into the statement because SQL cannot bind a column name, so pass
  // literals only; the id is bound. "(null)" stands in when there is no value, which makes a
  // missing row fail the comparison visibly.
  std::string stored(const std::string& id, const std::string& column) {
    return db.text("SELECT " + column + " FROM skill_invocations WHERE id = ?1", id).value_or("(null)");
  }

  testdb::SessionDb db;
  // Declared after db and therefore destroyed before it, so the connection goes before the
  // database it was opened on.
  sqlite::Connection engine;
  Scratch packages;
  std::string agent;
  std::string session;
};

// The echo holds the input as one string, so key order and spacing count. Keys are sorted at every
// depth: {"b":2,"a":{"z":1,"y":[3]}} arrives as {"a":{"y":[3],"z":1},"b":2}. Text that is not JSON
// becomes {}, while an array stays an array and only loses its blanks.
TEST_F(Execution, ScriptsGetOneSortedJsonObjectOnStandardInput) {
  struct Case {
    SkillRecord skill;
    std::string arguments;
    std::optional<std::string> workspace;
    std::string expected_arguments;  // as stored and as the script sees them
  };
  std::vector<Case> cases = {
      {script("echo_node", "main.js", kNodeEcho), R"({"b":2,"a":{"z":1,"y":[3]}})", "/work/space",
       R"({"a":{"y":[3],"z":1},"b":2})"},
      {script("echo_python", "src/main.py", kPythonEcho, "python"), R"({"q":"北京"})", std::nullopt,
       R"({"q":"北京"})"},
      {script("echo_default", "main.js", kNodeEcho), "not json at all", std::nullopt, "{}"},
      {script("echo_array", "main.js", kNodeEcho), " [1, 2] ", std::nullopt, "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill.name);
    SkillInvocation record = run(c.skill, c.arguments, c.workspace);
    ASSERT_EQ(record.status, "success") << record.result;
    auto echoed = jsonx::parse(record.result);
    ASSERT_TRUE(echoed.ok()) << record.result;
    // An absent workspace has to appear as null rather than be left out. The path is quoted by
    // hand, which works only for paths without characters that JSON escapes.
    std::string workspace = c.workspace ? "\"" + *c.workspace + "\"" : "null";
    // Keys come in alphabetical order here too: arguments, skill, workspaceDir. The skill part
    // carries four fields; entry, runtime and handler type are not passed on.
    EXPECT_EQ(echoed.value()["input"],
              R"({"arguments":)" + c.expected_arguments + R"(,"skill":{"id":")" + c.skill.id +
                  R"(","installPath":")" + *c.skill.installPath + R"(","name":")" + c.skill.name +
                  R"(","permissionLevel":"safe"},"workspaceDir":)" + workspace + "}");
    // The working folder is the package's own, not the workspace and not the entry's folder:
    // src/main.py still runs one level above src.
    EXPECT_EQ(echoed.value()["cwd"], *c.skill.installPath);
    // An empty optional compares unequal to "python", so cases without a runtime expect node.
    EXPECT_EQ(echoed.value()["via"], c.skill.runtime == "python" ? "python" : "node");
    EXPECT_EQ(record.arguments, c.expected_arguments);
    EXPECT_EQ(stored(record.id, "arguments"), c.expected_arguments);
  }
}

// On success standard error is dropped if there is standard output, shown under a heading if it is
// all there is, and replaced by a fixed sentence when both are blank. On failure both streams are
// kept untrimmed: "partial\n", then "\nstderr:\n", gives the empty line in the last case.
TEST_F(Execution, ScriptOutputBecomesTheResult) {
  struct Case {
    std::string source;
    std::string status;
    std::string result;  // "<script>" stands for the script's path
  };
  const std::vector<Case> cases = {
      {"console.log(' answer '); console.error('noise');", "success", "answer"},
      {"console.error('  only a warning  ');", "success", "stderr:\nonly a warning"},
      {"process.stdout.write(' \\n');", "success", "(External skill completed with no output.)"},
      {"console.log('partial'); console.error('boom'); process.exit(1);", "error",
       "Command failed: node <script>\nExit code: 1\nstdout:\npartial\n\nstderr:\nboom\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SkillRecord skill = script("out_" + std::to_string(n++), "main.js", c.source);
    SkillInvocation record = run(skill, "{}");
    std::string script_path = *skill.installPath + "/main.js";
    std::string expected = c.result;
    // The path is known only once the script is written, so it replaces the placeholder's 8
    // characters here.
    if (auto at = expected.find("<script>"); at != std::string::npos) expected.replace(at, 8, script_path);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.result, expected);
    EXPECT_EQ(stored(record.id, "result"), expected);
    EXPECT_EQ(stored(record.id, "status"), c.status);
  }
}

// Each case spoils a copy of one working script skill, so the error can come only from the changed
// field.
TEST_F(Execution, ScriptSkillsAreCheckedBeforeAnythingStarts) {
  SkillRecord base = script("checked", "main.js", "console.log('ran')");
  std::string main_js = *base.installPath + "/main.js";
  // Writing a file inside makes "folder" exist, so that case tests an entry of the wrong kind, not
  // a missing one.
  packages.write("checked/folder/keep", "");
  struct Case {
    const char* name;
    SkillRecord skill;
    std::string result;
  };
  std::vector<Case> cases;
  {
    SkillRecord s = base;
    s.installPath.reset();
    cases.push_back({"no install path", s, "Skill checked is missing installPath."});
  }
  {
    SkillRecord s = base;
    s.entry.reset();
    cases.push_back({"no entry", s, "Skill checked is missing entry."});
  }
  {
    SkillRecord s = base;
    s.entry = "folder";
    cases.push_back({"entry is a folder", s, "Skill checked could not find entry file: " + *s.installPath + "/folder"});
  }
  {
    SkillRecord s = base;
    s.entry = "gone.js";
    s.runtime = "ruby";  // the missing file is reported first
    cases.push_back({"entry is missing", s, "Skill checked could not find entry file: " + *s.installPath + "/gone.js"});
  }
  {
    SkillRecord s = base;
    s.runtime = "Python";
    cases.push_back({"runtime in another case", s, "Skill checked has an unsupported runtime: Python"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillInvocation record = run(c.skill, "{}");
    EXPECT_EQ(record.status, "error");
    EXPECT_EQ(record.result, c.result);
  }
  // The counterpart to the cases above: the same skill with runtime "node" in lower case does run.
  SkillRecord node = base;
  node.runtime = "node";
  EXPECT_EQ(run(node, "{}").result, "ran");
}

// Handler types match exactly, so "BUILTIN" is as unavailable as "manual". A built-in's own
// complaint, such as a missing expression, also ends as status "error".
TEST_F(Execution, HandlerTypesSelectTheWayOfRunning) {
  struct Case {
    SkillRecord skill;
    std::string arguments;
    std::string status;
    std::string result;
  };
  const std::vector<Case> cases = {
      {builtin("calculator"), R"({"expression":"6*7"})", "success", "6*7 = 42"},
      {builtin("calculator"), "{}", "error", "calculator requires an expression argument."},
      {builtin("no_such_builtin"), "{}", "error",
       "Skill no_such_builtin does not have an available built-in executor yet."},
      {builtin("notes", "instruction"), "{}", "error", "Skill notes has an unavailable execution type."},
      {builtin("legacy", "manual"), "{}", "error", "Skill legacy has an unavailable execution type."},
      {builtin("shouty", "BUILTIN"), "{}", "error", "Skill shouty has an unavailable execution type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill.name + " " + c.skill.handlerType);
    SkillInvocation record = run(c.skill, c.arguments);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.result, c.result);
    EXPECT_EQ(stored(record.id, "status"), c.status);
  }

  // Switched after the loop, because the texts above are the English ones.
  db.set_language("zh-CN");
  SkillInvocation zh = run(builtin("notes", "instruction"), "{}");
  EXPECT_EQ(zh.result, "技能 notes 的执行类型不可用");
}

// "action":"write" is added only if the handler is builtin, the name is filesystem_write, a
// content key is present (null counts) and no action was given. Only the arguments are compared,
// so whether the call succeeds does not matter here.
TEST_F(Execution, FileWriterCallsWithContentDefaultToTheWriteAction) {
  struct Case {
    SkillRecord skill;
    std::string arguments;
    std::string stored_arguments;
  };
  const std::vector<Case> cases = {
      {builtin("filesystem_write"), R"({"path":"a.md","content":"x"})",
       R"({"action":"write","content":"x","path":"a.md"})"},
      {builtin("filesystem_write"), R"({"path":"a.md","content":null})",
       R"({"action":"write","content":null,"path":"a.md"})"},
      {builtin("filesystem_write"), R"({"action":"append","content":"x"})", R"({"action":"append","content":"x"})"},
      {builtin("filesystem_write"), R"({"path":"a.md"})", R"({"path":"a.md"})"},
      {builtin("filesystem_read"), R"({"content":"x"})", R"({"content":"x"})"},
      {builtin("filesystem_write", "command"), R"({"content":"x"})", R"({"content":"x"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill.name + " " + c.arguments);
    SkillInvocation record = run(c.skill, c.arguments);
    EXPECT_EQ(record.arguments, c.stored_arguments);
  }
}

TEST_F(Execution, TheRecordIsStoredWithoutAMessageIdAtTheStartTime) {
  util::set_clock_for_testing([] { return int64_t{1700000000123}; });
  SkillInvocation record = run(builtin("calculator"), R"({"expression":"1+1","note":"x"})");
  util::set_clock_for_testing({});

  EXPECT_TRUE(text::starts_with(record.id, "skill_invocation_"));
  // A UUID in text form has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(record.id.size(), std::string("skill_invocation_").size() + 36);
  EXPECT_EQ(record.sessionId, session);
  EXPECT_EQ(record.skillId, "skill_calculator");
  EXPECT_EQ(record.skillName, "calculator");
  EXPECT_EQ(record.createdAt, 1700000000123);
  EXPECT_GE(record.latencyMs, 0);

  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations"), 1);
  // Matching every column in one WHERE shows that the row equals the returned record. message_id
  // needs IS NULL, since = never matches NULL.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE id = ?1 AND session_id = ?2 AND message_id IS NULL "
                     "AND skill_id = ?3 AND skill_name = ?4 AND arguments = ?5 AND result = ?6 AND status = ?7 "
                     "AND latency_ms = ?8 AND created_at = ?9",
                     record.id, session, record.skillId, record.skillName,
                     std::string(R"({"expression":"1+1","note":"x"})"), std::string("1+1 = 2"),
                     std::string("success"), record.latencyMs, record.createdAt),
            1);
}

TEST_F(Execution, AFailedInsertLeavesTheRecordAsItIs) {
  // Without its table the insert has to fail, yet the caller still gets the computed result.
  ASSERT_TRUE(engine.exec_batch("DROP TABLE skill_invocations").ok());
  SkillInvocation record = run(builtin("calculator"), R"({"expression":"2+2"})");
  EXPECT_EQ(record.status, "success");
  EXPECT_EQ(record.result, "2+2 = 4");
  EXPECT_EQ(record.sessionId, session);
}

TEST_F(Execution, AHangingScriptIsKilledWithItsChildrenAtTheTimeOut) {
  const std::string sleep = support::unique_sleep();
  SkillRecord skill = script("hang", "main.js", node_hang(sleep));
  skills::execution::ExecuteLimits limits;
  // Long enough for node to start and record its child on a loaded machine.
  limits.scriptTimeoutSeconds = 3;
  SkillInvocation record = run(skill, "{}", (packages.path() / "hang").string(), "req-hang", limits);
  EXPECT_EQ(record.status, "error");
  // The time-out text names the program alone, unlike a failed command, which also shows the
  // script's path.
  EXPECT_EQ(record.result, "Command timed out (3 seconds): node");
  EXPECT_GE(record.latencyMs, 3000);
  EXPECT_EQ(stored(record.id, "status"), "error");

  // Proves the child was started; otherwise finding no sleeper would prove nothing.
  ASSERT_TRUE(wait_for_pid(packages.path() / "hang/sleeper.pid"));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  support::end_sleeping(sleep);
}

TEST_F(Execution, ACancelledGenerationStopsItsScript) {
  const std::string sleep = support::unique_sleep();
  SkillRecord skill = script("waits", "main.js", node_hang(sleep));
  const std::string request = "req-cancel-" + ids::new_uuid();
  // Opened before the run and held to the end of the test, so the request can be found when the
  // other thread cancels it.
  auto registration = chat::GenerationRegistration::open(request);
  ASSERT_TRUE(registration.ok());
  auto pid_file = packages.path() / "waits/sleeper.pid";
  // run blocks this thread, so another one cancels. It waits for the pid file first, which makes
  // the cancellation hit a script whose child is already running.
  std::thread canceller([&] {
    if (wait_for_pid(pid_file)) (void)chat::cancel_generation(request);
  });
  SkillInvocation record = run(skill, "{}", (packages.path() / "waits").string(), request);
  // The thread uses locals by reference and must be joined before they go. Leaving the test
  // earlier, as a failed ASSERT would, destroys a joinable thread and terminates the process.
  canceller.join();

  EXPECT_EQ(record.status, "error");
  EXPECT_EQ(record.result, "Generation cancelled.");
  ASSERT_TRUE(wait_for_pid(pid_file));
  EXPECT_TRUE(eventually([&] { return support::sleeping(sleep) == 0; }));
  support::end_sleeping(sleep);
}

}  // namespace
