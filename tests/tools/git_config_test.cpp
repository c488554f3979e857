// Git's configuration read as git reads it: a setting this reader missed
// would be a program git starts that no run is kept from, and one it wrote
// back differently would leave a repository a run made unreadable.
#include "skills/git_config.h"
#include "skills/git_config_asked.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using skills::git_config::Setting;

std::string shown(const std::vector<Setting>& settings) {
  std::string out;
  for (const auto& s : settings) {
    out += s.section + "|" + s.subsection + "|" + s.key + "=" + (s.value ? *s.value : "<none>") + ";";
  }
  return out;
}

// Section and key names are lowered, and so is a dotted subsection ([alias.Name] gives name),
// while a quoted one keeps its case. Blanks around a continued line survive: "a " joined to "  b"
// gives three between the letters. At the first malformed line reading stops: the pager before
// 9bad is kept, the editor after it is not.
TEST(GitConfig, ReadsEverySpellingGitReads) {
  struct Case {
    std::string text;
    std::string settings;
    bool complete = true;
  };
  const std::vector<Case> cases = {
      {"[core]\n\tfsmonitor = touch x\n", "core||fsmonitor=touch x;"},
      {"[Core]\n\tFSMonitor=\"touch  x\" ; comment\n", "core||fsmonitor=touch  x;"},
      {"[core] fsmonitor = a \\\n  b\n", "core||fsmonitor=a   b;"},
      {"[core]\r\n\tbare\r\n", "core||bare=<none>;"},
      {"\xEF\xBB\xBF# c\n[remote \"Origin \\\"x\\\"\"]\n\turl = u # c\n", "remote|Origin \"x\"|url=u;"},
      {"[includeIf \"gitdir:~/w/\"]\n\tpath = \"a\\tb\"\n", "includeif|gitdir:~/w/|path=a\tb;"},
      {"[alias.Name]\n\tx = !sh\n", "alias|name|x=!sh;"},
      {"[core]\n\tpager = less\n[core]\n\t9bad = x\n\teditor = vi\n", "core||pager=less;", false},
      {"[core]\n\tpager = \"open\n", "", false},
      {"[core]\n\tpager = a\\qb\n", "", false},
  };
  for (const auto& c : cases) {
    auto parsed = skills::git_config::parse(c.text);
    EXPECT_EQ(shown(parsed.settings), c.settings) << c.text;
    EXPECT_EQ(parsed.complete, c.complete) << c.text;
  }
}

// The reader against the installed git on the same texts: what one lists
// the other reads, setting for setting; what git refuses it stops at.
TEST(GitConfig, ReadsWhatTheInstalledGitLists) {
  const std::vector<std::string> texts = {
      "[user]\n\tname = Home \\\n User\n\temail = a@b\n",
      "[alias]\n\tx = \"!echo \\\"a;b\\\" # c\" ; comment\n\ty = a\\tb\\\\n\n",
      "[user] email = h@example.org\n[branch.Main]\n\tremote = o\n[veltrin]\n\tflag\n",
      "[include]\n\tpath = ~/inc\\\nluded\n[includeIf \"gitdir:~/w/\"]\n\tpath = \"a b\"\n",
      "[remote \"Origin \\\"x\\\"\"]\n\turl = u # c\n\tfetch = \"  spaced  \"  tail  \n",
      "\xEF\xBB\xBF; c\r\n[core]\r\n\tpager = less \\\r\n -R\r\n",
      "[a]\n\tk = \"one\\\n two\"\n\tl = \"x\"\"y\"z\n",
      "[a]\n\tk = \"open\n",
      "[a]\n\tk = bad\\qescape\n",
      "[a\n\tk = v\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto by_git = skills::git_config::read_by_git(text);
    // Leaves the whole test, as without git there is nothing to compare with.
    if (!by_git) GTEST_SKIP() << "no git here";
    const auto ours = skills::git_config::parse(text);
    EXPECT_EQ(ours.complete, by_git->complete);
    // For a text git refuses, only the complete flag has to agree; the settings read up to that
    // point are not compared.
    if (by_git->complete) {
      EXPECT_EQ(shown(ours.settings), shown(by_git->settings));
    }
  }
}

// Compares settings, not text, since layout may change on the way. The values are ones that need
// quoting or escaping when written: ";", "#", a trailing backslash, a newline, a tab and quotes in
// a subsection.
TEST(GitConfig, WritesBackWhatReadsAsTheSame) {
  const std::string text =
      "[core]\n\tbare = false\n\tquiet\n[remote \"a \\\"b\\\" \\\\c\"]\n\turl = \"x;y # z\\\\\"\n\tfetch = f\\n\\tg\n";
  auto first = skills::git_config::parse(text);
  // If reading stopped early, two equally shortened lists could still match.
  ASSERT_TRUE(first.complete);
  auto again = skills::git_config::parse(skills::git_config::write(first.settings));
  EXPECT_TRUE(again.complete);
  EXPECT_EQ(shown(again.settings), shown(first.settings));
}

// Single quotes are ordinary characters to git's configuration, so smudge keeps them, and
// command_paths has to resolve them as a shell would.
TEST(GitConfig, TellsWhichSettingsStartProgramsAndWhichFilesTheyName) {
  auto settings = skills::git_config::parse(
                      "[core]\n\tfsmonitor = ./watch.sh\n\tbare = false\n[filter \"lfs\"]\n\tsmudge = 'tools/s m' "
                      "%f\n[alias]\n\tx = !./run.sh --fast\n[include]\n\tpath = ../shared\n[user]\n\tname = n\n")
                      .settings;
  std::vector<std::string> commands;
  for (const auto& s : settings) {
    if (skills::git_config::names_a_command(s)) commands.push_back(s.section + "." + s.key);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"core.fsmonitor", "filter.smudge", "alias.x"}));
  // Index 4 is include.path, after fsmonitor, bare, smudge and alias.x; adding a setting before it
  // in the text shifts this.
  EXPECT_TRUE(skills::git_config::includes_a_file(settings[4]));
  EXPECT_EQ(skills::git_config::command_paths("'tools/s m' %f"), (std::vector<std::string>{"tools/s m"}));
  EXPECT_EQ(skills::git_config::command_paths("!./run.sh --fast"), (std::vector<std::string>{"./run.sh"}));
  // A quoted word comes back whole, not searched for commands inside; "sh" and "-c" hold no slash
  // and are left out.
  EXPECT_EQ(skills::git_config::command_paths("sh -c \"x && /opt/y\""), (std::vector<std::string>{"x && /opt/y"}));
  // The value after "=" in an option counts as a path with its "~" unexpanded, while "-x/y" is
  // dropped despite its slash.
  EXPECT_EQ(skills::git_config::command_paths("store --file=~/.creds -x/y"), (std::vector<std::string>{"~/.creds"}));
}

}  // namespace
