// A run refused by one of its own rules is told which rule, in both
// languages, whatever words its program used: without namespaces of its own
// the top of a workspace holding .git takes no new, renamed or removed
// entries (the kernel's file rules grant a folder's rights to all beneath
// it), and no mode lets a run change a file's flags.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "i18n/catalogue.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/builtins/workspace.h"
#include "skills/command_runner.h"
#include "tools_fixture.h"

namespace {

namespace fs = std::filesystem;
using tools_test::Scratch;

class RefusalNotes : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    if (GetParam() && !confinement::namespaces_available()) GTEST_SKIP() << confinement::missing_layers();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    scratch.write("project/.git/HEAD", "ref: refs/heads/main\n");
    scratch.write("project/existing.txt", "e");
    scratch.write("project/remove-me.txt", "r");
    scratch.write("project/sub/kept.txt", "k");
  }
  void TearDown() override { confinement::set_namespaces_for_testing(std::nullopt); }

  Result<skills::execution::CommandOutput> run(const std::string& script, bool is_zh) {
    auto root = skills::builtins::open_workspace_root(ws().string(), is_zh);
    if (!root.ok()) return root.take_error();
    skills::execution::Reach reach;
    reach.workspace = skills::execution::Reach::Folder{root->fd.get(), root->path};
    return skills::execution::run_command("/bin/sh", {"-c", script}, root->path, "", 20, std::nullopt, is_zh,
                                          reach);
  }

  // The sentence the fallback adds, naming the workspace as the run saw it
  // and the .git folder that is held whole.
  std::string fixed_folders_note(bool is_zh) const {
    const std::string top = fs::canonical(ws()).string();
    return i18n::format_with_text(is_zh, "skills.fallbackFixedFolders", "folders", top + ", " + top + "/.git");
  }

  fs::path ws() const { return scratch.path() / "project"; }

  Scratch scratch{"refusal-notes", support::Under::OutsideTmp};
};

TEST_P(RefusalNotes, ARefusedEntryAtTheTopOfARepositorySaysWhyInTheFallback) {
  struct Case {
    const char* script;
    bool is_zh;
  };
  // The programs' own words name no .git: coreutils' "Permission denied",
  // and npm's bare code.
  for (const Case& c : {Case{"touch new-file.txt", false}, Case{"mkdir scripts", true},
                        Case{"mv existing.txt renamed.txt", false}, Case{"rm remove-me.txt", true},
                        Case{"mkdir vendor 2>/dev/null || { echo 'npm error code EACCES' >&2; exit 243; }", false}}) {
    SCOPED_TRACE(c.script);
    auto ran = run(c.script, c.is_zh);
    if (GetParam()) {
      EXPECT_TRUE(ran.ok()) << "with a root of its own the top is the run's: " << ran.error();
      continue;
    }
    ASSERT_FALSE(ran.ok());
    EXPECT_NE(ran.error().find(fixed_folders_note(c.is_zh)), std::string::npos) << ran.error();
  }
  // Below the top the same work succeeds, and a failure of the run's own
  // gets its own text alone.
  auto below = run("touch sub/new-file.txt && mkdir sub/scripts", false);
  EXPECT_TRUE(below.ok()) << below.error();
  auto own = run("cat missing.txt", false);
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().find("Note:"), std::string::npos) << own.error();
}

TEST_P(RefusalNotes, ARefusedFlagChangeSaysSoInEveryMode) {
  if (!process::find_program("chattr").ok()) GTEST_SKIP() << "no chattr";
  for (bool is_zh : {false, true}) {
    auto ran = run("chattr +a sub/kept.txt", is_zh);
    ASSERT_FALSE(ran.ok());
    EXPECT_NE(ran.error().find(i18n::lookup(is_zh, "skills.flagsRefused")), std::string::npos) << ran.error();
  }
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, RefusalNotes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
