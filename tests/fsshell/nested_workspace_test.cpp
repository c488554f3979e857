// One session's workspace inside another's: the outer session's child can
// replace the inner folder with a link to the user's keys. The inner
// session's root is opened from "/" without following a link, so its tools
// refuse the redirected folder by name, and the kernel's rule for its
// children is laid on the folder held open, not on whatever the name leads
// to by the time a child starts.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fsshell_fixture.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/builtins/workspace.h"
#include "skills/confined_run.h"

namespace {

namespace fs = std::filesystem;
using tools_test::read_file;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

class NestedWorkspace : public fsshell_test::WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    dir.write("home/.ssh/id_rsa", "-----BEGIN PRIVATE KEY-----");
    dir.write("home/.ssh/authorized_keys", "ssh-ed25519 mine");
    dir.write("ws/inner/notes.txt", "notes");
  }

  fs::path base() const { return fs::canonical(dir.path()); }
  fs::path inner() const { return base() / "ws" / "inner"; }

  /// What a child of the outer session can do: put a link where the inner
  /// workspace was, keeping the real folder elsewhere in the outer one.
  void redirect_inner() const {
    fs::rename(inner(), base() / "ws" / "inner_moved");
    fs::create_symlink("../home/.ssh", inner());
  }

  std::string linked_text() const {
    return "The current session workspace cannot be used: " + inner().string() +
           " on its path has become a symbolic link since the workspace was chosen, so it may now lead elsewhere. "
           "Please choose the workspace again.";
  }
};

TEST_F(NestedWorkspace, TheInnerSessionsToolsRefuseItsRedirectedFolder) {
  auto before = call("filesystem_read", json{{"action", "read"}, {"path", "notes.txt"}}, false, inner().string());
  ASSERT_TRUE(before.ok()) << before.error();
  redirect_inner();

  struct Case {
    std::string tool;
    json arguments;
  };
  const std::vector<Case> cases = {
      {"filesystem_read", json{{"action", "read"}, {"path", "id_rsa"}}},
      {"filesystem_read", json{{"action", "list"}, {"path", "."}}},
      {"filesystem_write",
       json{{"action", "write"}, {"path", "authorized_keys"}, {"content", "ssh-rsa evil"}, {"overwrite", true}}},
      {"filesystem_write", json{{"action", "mkdir"}, {"path", "planted"}}},
      {"shell_command", json{{"command", "cat"}, {"args", {"id_rsa"}}}},
      {"shell_command", json{{"command", "ls"}, {"args", json::array()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto result = call(c.tool, c.arguments, false, inner().string());
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), linked_text());
  }
  auto zh = call("filesystem_read", json{{"action", "read"}, {"path", "id_rsa"}}, true, inner().string());
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "当前会话的工作目录已不可用：其路径上的 " + inner().string() +
                            " 在选择工作目录之后变成了符号链接，可能被改指到别处。请重新选择工作目录。");
  EXPECT_EQ(read_file(base() / "home/.ssh/authorized_keys"), "ssh-ed25519 mine");
  EXPECT_FALSE(fs::exists(base() / "home/.ssh/planted"));

  // The outer session, which holds the link, still refuses to follow it out.
  auto outer = call("filesystem_read", json{{"action", "read"}, {"path", "inner/id_rsa"}});
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error(), link_out_text("inner"));
}

// The swap comes after the workspace was opened and before the child
// starts: the child may write in the folder held open and reach nothing
// through the link in its place. In a root of its own the held folder is
// found where it lies now and bound at the workspace's own path, so the
// link is not there at all; without one the child finds the held folder
// under its new name, and Landlock refuses the link's way out.
TEST_F(NestedWorkspace, TheChildsRuleFollowsTheHeldFolderNotItsName) {
  if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
  auto root = skills::builtins::open_workspace_root(inner().string(), false);
  ASSERT_TRUE(root.ok()) << root.error();
  redirect_inner();
  const fs::path moved = base() / "ws" / "inner_moved";

  for (bool own_root : {true, false}) {
    if (own_root && !confinement::namespaces_available()) continue;
    SCOPED_TRACE(own_root ? "in a root of its own" : "without namespaces");
    confinement::set_namespaces_for_testing(own_root ? std::nullopt : std::optional<bool>(false));
    const fs::path held = own_root ? inner() : moved;
    const std::string made = own_root ? "made-in-root.txt" : "made-outside.txt";
    process::Command command({"/bin/sh", "-c",
                              "cat \"$INNER/id_rsa\"; echo evil > \"$INNER/authorized_keys\"; "
                              "echo made > \"$HELD/$MADE\" && echo wrote-held"});
    command.cwd = held;
    command.env = {{"INNER", inner().string()}, {"HELD", held.string()}, {"MADE", made}};
    skills::execution::Reach reach;
    reach.workspace = skills::execution::Reach::Folder{root->fd.get(), root->path};
    auto confined = skills::execution::ConfinedRun::prepare(command, reach, false);
    ASSERT_TRUE(confined.ok()) << confined.error();
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    confinement::set_namespaces_for_testing(std::nullopt);
    ASSERT_TRUE(output.ok()) << output.error();

    EXPECT_EQ(output->stdout_bytes, "wrote-held\n");
    EXPECT_EQ(output->stdout_bytes.find("PRIVATE KEY"), std::string::npos);
    if (!own_root) {
      EXPECT_NE(output->stderr_bytes.find("Permission denied"), std::string::npos) << output->stderr_bytes;
    }
    EXPECT_EQ(read_file(base() / "home/.ssh/authorized_keys"), "ssh-ed25519 mine");
    EXPECT_EQ(read_file(moved / made), "made\n");
  }
}

}  // namespace
