// A program of the user's that a run could not be given never has its
// namesake answer for it silently: the answer names the program, where the
// user's copy is and why, when the run succeeds on the namesake's output
// as when it fails; a copy the run was given adds nothing. The user's home
// and search path are made here; the run looks up its programs as the
// user's shell would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/env.h"
#include "sandbox/confinement.h"
#include "sandbox/user_programs.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"
#include "skills/names_started.h"
#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using tools_test::Scratch;

// The names a command line shows it starts, beyond its first program.
TEST(NamesStarted, AreWhatEnvAShellsTextOrAScriptsEnvLineLookUp) {
  using skills::execution::names_started;
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"node", "script.js"}, {}},
      {{"env", "-i", "LANG=C", "node", "x.js"}, {"node"}},
      {{"/usr/bin/env", "--", "cargo", "build"}, {"cargo"}},
      {{"/bin/sh", "-c", "node -v && FOO=1 npm test | tee out; $(rustc --version) ./local /abs/tool"},
       {"node", "npm", "test", "tee", "out", "rustc"}},
      {{"bash", "-o", "pipefail", "-ec", "\"cargo\" 'fmt'"}, {"cargo", "fmt"}},
      {{"sh", "-e", "script.sh"}, {}},
      {{"sh", "script.sh", "-c", "node"}, {}},
      {{"ssh", "-c", "aes128-ctr", "host"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(names_started(c.argv, {}), c.names);
  }
  Scratch scratch{"names-started"};
  const fs::path script = scratch.write("tool", "#!/usr/bin/env -S node --no-warnings\nconsole.log(1)\n");
  EXPECT_EQ(names_started({"tool"}, script), std::vector<std::string>{"node"});
  const fs::path plain = scratch.write("plain", "#!/bin/sh\necho hi\n");
  EXPECT_TRUE(names_started({"plain"}, plain).empty());
}

class WithheldProgramNote : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    home = fs::canonical(scratch.path()) / "home";
    fs::create_directories(home / "work");
    env::set_for_testing("HOME", home.string());
    // The program's data folder lies outside the home, as it may.
    env::set_for_testing("XDG_DATA_HOME", data.path().string());
    if (const char* path = std::getenv("PATH")) saved_path = path;
    // The user's programs: one in the home itself, which is on the search
    // path but never given whole; one whose link leads into ~/.ssh; one
    // given, in ~/.local/bin.
    tool("echo-like", "echo");
    tool("uname", "uname");
    tool(".ssh/tools/sealtool", "sealtool");
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(home / ".ssh/tools/sealtool", home / ".local/bin/sealtool");
    tool(".local/bin/date", "date");
  }
  void TearDown() override {
    confinement::set_namespaces_for_testing(std::nullopt);
    env::set_for_testing("HOME", std::nullopt);
    env::set_for_testing("XDG_DATA_HOME", std::nullopt);
    env::set_for_testing("PATH", std::nullopt);
    if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
  }

  void tool(const std::string& relative, const std::string& name) {
    const fs::path file = scratch.write("home/" + relative, "#!/bin/sh\necho the user\\'s own " + name + "\n");
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // The search path as the program and its runs have it.
  void search(const std::string& path) {
    env::set_for_testing("PATH", path);
    ::setenv("PATH", path.c_str(), 1);
  }

  Result<skills::execution::CommandOutput> run(const std::string& program, const std::vector<std::string>& args,
                                               bool is_zh = false) {
    auto root = skills::builtins::open_workspace_root((home / "work").string(), is_zh);
    if (!root.ok()) return root.take_error();
    skills::execution::Reach reach;
    reach.workspace = skills::execution::Reach::Folder{root->fd.get(), root->path};
    return skills::execution::run_command(program, args, root->path, "", 20, std::nullopt, is_zh, reach);
  }

  // The words every answer uses for the user's copy of `name`.
  std::string named(bool is_zh, const std::string& name, const fs::path& where, const std::string& why) const {
    return i18n::format_with_text(is_zh, "skills.programWithheld", "programs",
                                  name + " (" + where.string() + ": " + why + ")");
  }

  Scratch scratch{"withheld-note", support::Under::OutsideTmp};
  Scratch data{"withheld-note-data", support::Under::OutsideTmp};
  fs::path home;
  std::optional<std::string> saved_path;
};

TEST_P(WithheldProgramNote, ANamesakeThatAnswersIsNamedAndAGivenCopyAddsNothing) {
  search(home.string() + ":" + (home / ".local/bin").string() + ":/usr/bin:/bin");
  const std::string home_why = "it holds the home folder";
  for (bool is_zh : {false, true}) {
    // env looks the name up as the user's shell does and goes past a copy
    // it cannot run: the system's uname answers, and succeeds.
    auto ran = run("env", {"uname"}, is_zh);
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->stdoutText.find("the user's own"), std::string::npos) << ran->stdoutText;
    EXPECT_NE(ran->note.find(named(is_zh, "uname", home, home_why)), std::string::npos) << ran->note;
  }
  // A shell's words: the namesake answers in the run's own root; without
  // it the shell stops at the copy it found and cannot run. Either way the
  // answer says which program and why.
  auto shell = run("/bin/sh", {"-c", "uname -s"});
  const std::string said = shell.ok() ? shell->note : shell.error();
  EXPECT_NE(said.find(named(false, "uname", home, home_why)), std::string::npos) << said;

  // The user's own date is given: it answers, and nothing is added.
  auto given = run("/bin/sh", {"-c", "date"});
  ASSERT_TRUE(given.ok()) << given.error();
  EXPECT_NE(given->stdoutText.find("the user's own date"), std::string::npos) << given->stdoutText;
  EXPECT_TRUE(given->note.empty()) << given->note;
  // Nothing of the user's named at all: nothing added either.
  auto plain = run("/bin/sh", {"-c", "true"});
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_TRUE(plain->note.empty()) << plain->note;
}

// Where no namesake stands in, the run fails and its answer still names
// the program: started by name inside the run, or started by the run
// itself, whose start then fails.
TEST_P(WithheldProgramNote, WithNoNamesakeTheFailureNamesTheProgram) {
  search(home.string() + ":" + (home / ".local/bin").string() + ":/usr/bin:/bin");
  auto inside = run("/bin/sh", {"-c", "echo-like"});
  ASSERT_FALSE(inside.ok());
  EXPECT_NE(inside.error().find(named(false, "echo-like", home, "it holds the home folder")), std::string::npos)
      << inside.error();
  // Through a link into ~/.ssh: withheld by what it leads to.
  const std::string sealtool = "sealtool (" + (home / ".ssh/tools/sealtool").string() + ": it lies in " +
                              (home / ".ssh").string();
  auto linked = run("/bin/sh", {"-c", "sealtool"});
  ASSERT_FALSE(linked.ok()) << linked->stdoutText << linked->stderrText << linked->note;
  EXPECT_NE(linked.error().find(sealtool), std::string::npos) << linked.error();
  auto started = run("sealtool", {});
  ASSERT_FALSE(started.ok());
  EXPECT_NE(started.error().find(sealtool), std::string::npos) << started.error();
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, WithheldProgramNote, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
