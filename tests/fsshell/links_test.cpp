// The links of an ordinary project through every tool that takes a path
// from the model. The file tools and the restricted shell resolve with one
// rule, in both ways of resolving (the kernel's openat2 and the walk): a
// link that stays inside works everywhere, `cat docs/guide.md` and
// filesystem_read alike, and one that leads out is refused everywhere,
// naming it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fsshell_fixture.h"
#include "platform/beneath.h"
#include "skills/builtins/shell_guards.h"

namespace {

namespace fs = std::filesystem;
using tools_test::read_file;

json shell(const std::string& command, std::vector<std::string> args) {
  return json{{"command", command}, {"args", args}};
}

class Links : public fsshell_test::WorkspaceTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    beneath::use_openat2_for_testing(GetParam());
    const std::string top = root().string();
    dir.write("ws/manual/guide.md", "guide\n");
    dir.write("ws/packages/pkg/index.js", "pkg\n");
    dir.write("ws/packages/pkg/bin.js", "bin\n");
    fs::create_directories(root() / "node_modules" / ".bin");
    fs::create_symlink("manual", root() / "docs");
    fs::create_symlink("manual/guide.md", root() / "README.md");
    fs::create_symlink(top + "/manual", root() / "abs_docs");
    fs::create_symlink(top + "/manual/guide.md", root() / "abs_guide");
    fs::create_symlink("../packages/pkg", root() / "node_modules" / "linked-pkg");
    fs::create_symlink("../linked-pkg/bin.js", root() / "node_modules" / ".bin" / "tool");
    fs::create_symlink("../ws/manual/guide.md", root() / "back_in");
    fs::create_symlink((fs::canonical(dir.path()) / "outside.txt").string(), root() / "abs_out");
    fs::create_symlink("manual/../../outside.txt", root() / "sneaky");
    fs::create_symlink("loop", root() / "loop");
  }
  void TearDown() override { beneath::use_openat2_for_testing(true); }

  struct Case {
    std::string path;
    std::string real;  // inside: the real path below the root
    std::string link;  // leading out: the link that does; both empty: a ".." climbing out
  };

  /// The table every tool is held to.
  static std::vector<Case> cases() {
    return {
        {"docs/guide.md", "manual/guide.md", ""},
        {"README.md", "manual/guide.md", ""},
        {"abs_docs/guide.md", "manual/guide.md", ""},
        {"abs_guide", "manual/guide.md", ""},
        {"node_modules/linked-pkg/index.js", "packages/pkg/index.js", ""},
        {"node_modules/.bin/tool", "packages/pkg/bin.js", ""},
        {"back_in", "manual/guide.md", ""},
        {"../ws/manual/guide.md", "manual/guide.md", ""},
        {"link_out", "", "link_out"},
        {"abs_out", "", "abs_out"},
        {"dir_out/f.txt", "", "dir_out"},
        {"dangling", "", "dangling"},
        {"sneaky", "", "sneaky"},
        {"docs/../../outside.txt", "", ""},
    };
  }

  static bool has_parent_name(const std::string& path) {
    return path.starts_with("../") || path.find("/../") != std::string::npos;
  }
};

TEST_P(Links, FileToolsFollowLinksThatStayInsideAndRefuseThoseThatLeadOut) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.path);
    auto read = call("filesystem_read", json{{"action", "read"}, {"path", c.path}});
    if (!c.real.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      const std::string content = read_file(root() / c.real);
      EXPECT_EQ(read.value(), "File: " + (root() / c.real).string() + "\nSize: " + std::to_string(content.size()) +
                                  " bytes\n\n" + content);
    } else {
      ASSERT_FALSE(read.ok()) << read.value();
      EXPECT_EQ(read.error(), c.link.empty() ? outside_text() : link_out_text(c.link));
    }

    // Written through with "overwrite" where it stays inside, refused with
    // it where it leads out.
    auto written = call("filesystem_write",
                        json{{"action", "write"}, {"path", c.path}, {"content", "rewritten"}, {"overwrite", true}});
    if (!c.real.empty()) {
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_EQ(read_file(root() / c.real), "rewritten");
      dir.write("ws/" + c.real, c.real == "manual/guide.md" ? "guide\n" : c.real.ends_with("index.js") ? "pkg\n"
                                                                                                         : "bin\n");
    } else {
      ASSERT_FALSE(written.ok()) << written.value();
      EXPECT_EQ(written.error(), c.link.empty() ? outside_text() : link_out_text(c.link));
    }
  }
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "secret");
  EXPECT_EQ(read_file(dir.path() / "wsplus" / "f.txt"), "f");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere.txt"));

  // Folders through links are listed under their real path.
  const std::vector<std::pair<std::string, std::string>> folders = {
      {"docs", "manual\n- [file] guide.md · 6 bytes"},
      {"abs_docs", "manual\n- [file] guide.md · 6 bytes"},
      {"node_modules/linked-pkg", "packages/pkg\n- [file] bin.js · 4 bytes\n- [file] index.js · 4 bytes"},
  };
  for (const auto& [folder, listing] : folders) {
    SCOPED_TRACE(folder);
    auto listed = call("filesystem_read", json{{"action", "list"}, {"path", folder}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value(), "Directory: " + root().string() + "/" + listing);
  }
  auto looped = call("filesystem_read", json{{"action", "read"}, {"path", "loop"}});
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
}

// The shell's guard resolves by the same rule, and the confined program then
// reads what the file tool reads. A ".." in a shell argument is refused
// before any resolution, by the shell's own rule.
TEST_P(Links, TheShellAgreesWithTheFileTools) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.path);
    auto ran = call("shell_command", shell("cat", {c.path}));
    if (has_parent_name(c.path)) {
      ASSERT_FALSE(ran.ok()) << ran.value();
      EXPECT_EQ(ran.error(), "Command arguments cannot escape the authorized workspace.");
      continue;
    }
    if (!c.real.empty()) {
      ASSERT_TRUE(ran.ok()) << ran.error();
      EXPECT_NE(ran->find("Exit code: 0\nstdout:\n" + read_file(root() / c.real)), std::string::npos) << ran.value();
      continue;
    }
    ASSERT_FALSE(ran.ok()) << ran.value();
    EXPECT_EQ(ran.error(), shell_link_out(c.link));
  }
  auto listed = call("shell_command", json{{"command", "ls"}, {"args", json::array()}, {"cwd", "docs"}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_NE(listed->find("Working directory: " + root().string() + "/manual\nExit code: 0\nstdout:\nguide.md"),
            std::string::npos)
      << listed.value();
  auto looped = call("shell_command", shell("cat", {"loop"}));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
  // A name that does not exist yet is judged where it would be made: below
  // a folder link inside it passes, below one leading out it is refused.
  auto opened = skills::builtins::open_workspace_root(workspace(), false);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const skills::builtins::WorkingFolder cwd{opened.value(), "", root()};
  auto inside = skills::builtins::check_shell_argument("docs/new/page.html", cwd, false);
  EXPECT_TRUE(inside.ok()) << inside.error();
  auto out = skills::builtins::check_shell_argument("--output=dir_out/page.html", cwd, false);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), shell_link_out("dir_out"));
}

std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Walk"; }

INSTANTIATE_TEST_SUITE_P(BothWays, Links, testing::Bool(), mode_name);

}  // namespace
