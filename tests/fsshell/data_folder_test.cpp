// The program's data folder (database, keys, installed skills) beside the
// tools that act for a model: no workspace may reach it, whichever tool is
// asked and however the folder is named, and what the tools start runs only
// where the kernel can confine it.
#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "fsshell_fixture.h"
#include "sandbox/confinement.h"

namespace {

using fsshell_test::DataFolderAt;
using fsshell_test::WorkspaceTest;
namespace fs = std::filesystem;

// Keeps the data folder beside the workspace, both under dir, with a key planted in it and a link
// to it inside the workspace, so the tests can try to reach it from above, from within and through
// the link.
class DataFolder : public WorkspaceTest {
 protected:
  void SetUp() override {
    WorkspaceTest::SetUp();
    // dir.write is given a path below dir, so the data folder's own path is made relative first.
    dir.write(data.path().lexically_relative(dir.path()).string() + "/secret.key", "secret");
    fs::create_symlink(data.path(), root() / "data_link");
  }
  // The override lives outside the fixture, so the 0 that one test sets would otherwise stay in
  // force for the tests after it.
  void TearDown() override { confinement::set_abi_for_testing(-1); }

  std::string holds_data_text() const {
    // The message shows the folder with its links resolved, hence canonical, which throws if the
    // folder does not exist.
    return "This folder cannot be a workspace: it contains or lies inside Veltrin's own data folder (" +
           fs::canonical(data.path()).string() +
           "), which holds its database, keys and installed skills, and the file and command tools could change "
           "them. Choose a project folder apart from it, such as a folder in Documents.";
  }

  // Built after the WorkspaceTest base, whose dir must exist by then, and destroyed before it.
  DataFolderAt data{dir.path()};
};

json write_file(const std::string& path) { return json{{"action", "write"}, {"path", path}, {"content", "x"}}; }
json read_file(const std::string& path) { return json{{"action", "read"}, {"path", path}}; }
json shell(const std::string& command, std::vector<std::string> args) {
  return json{{"command", command}, {"args", args}};
}

TEST_F(DataFolder, NoToolReachesItThroughAWorkspaceThatHoldsOrLiesInIt) {
  const std::string root_text =
      "The root folder / cannot be a workspace: the file and command tools would reach the whole computer. Choose a "
      "dedicated project folder instead.";
  const std::string relative_data = data.path().lexically_relative(dir.path()).string();
  struct Case {
    const char* what;
    std::string workspace;
    std::string tool;
    json arguments;
    std::string error;
  };
  // The first seven cases are refused for the workspace itself, whatever the arguments, so even a
  // plain ls or pwd fails. The last three have a good workspace and are refused for the link in
  // the path.
  const std::vector<Case> cases = {
      {"plant a skill from a parent folder", dir.path().string(), "filesystem_write",
       write_file(relative_data + "/skills/evil/skill.json"), holds_data_text()},
      {"read the key from a parent folder", dir.path().string(), "filesystem_read",
       read_file(relative_data + "/secret.key"), holds_data_text()},
      {"list it from a parent folder", dir.path().string(), "shell_command", shell("ls", {"-R"}), holds_data_text()},
      {"the data folder itself", data.path().string(), "filesystem_write", write_file("veltrin.db"),
       holds_data_text()},
      {"a folder inside it", (data.path() / "skills").string(), "shell_command", shell("ls", {}), holds_data_text()},
      {"the whole file system", "/", "filesystem_read", read_file(relative_data + "/secret.key"), root_text},
      {"the whole file system, shell", "/", "shell_command", shell("pwd", {}), root_text},
      // A good workspace holding a link into the data folder.
      {"write through a link", workspace(), "filesystem_write", write_file("data_link/skills/evil.json"),
       link_out_text("data_link")},
      {"read through a link", workspace(), "filesystem_read", read_file("data_link/secret.key"),
       link_out_text("data_link")},
      {"cat through a link", workspace(), "shell_command", shell("cat", {"data_link/secret.key"}),
       shell_link_out("data_link")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The third argument picks the language of the messages and the fourth replaces the default
    // workspace.
    auto result = call(c.tool, c.arguments, false, c.workspace);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(), c.error);
  }
  // An error alone would not show that nothing was written first, so the targets of the three
  // write cases are looked for on disk.
  EXPECT_FALSE(fs::exists(data.path() / "skills" / "evil"));
  EXPECT_FALSE(fs::exists(data.path() / "skills" / "evil.json"));
  EXPECT_FALSE(fs::exists(data.path() / "veltrin.db"));

  // The workspace beside it works as ever.
  auto written = call("filesystem_write", write_file("ok.txt"));
  ASSERT_TRUE(written.ok()) << written.error();
  auto listed = call("shell_command", shell("ls", {}));
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_NE(listed->find("ok.txt"), std::string::npos) << listed.value();
}

// Where the kernel cannot confine a child, the shell does not run at all:
// the guards alone are not a boundary.
TEST_F(DataFolder, WithoutKernelConfinementTheShellRunsNothing) {
  // 0 stands for a kernel without Landlock, so the refusal can be tested on a machine that has it.
  confinement::set_abi_for_testing(0);
  for (bool is_zh : {false, true}) {
    auto result = call("shell_command", shell("ls", {}), is_zh);
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(result.error(),
              is_zh ? "本机内核无法隔离命令（Landlock 未启用），为了安全，命令行和脚本技能已停用。请使用启用了 Landlock 的 "
                      "Linux 内核（5.13 及以上，启动参数 lsm 中包含 landlock）后再试。"
                    : "This computer's kernel cannot confine commands (Landlock is not enabled), so the command line "
                      "and script skills are turned off for safety. Use a Linux kernel with Landlock enabled (5.13 or "
                      "later, with landlock in its lsm= boot setting) to run them.");
  }
  // File tools work in the program itself and need no confinement.
  EXPECT_TRUE(call("filesystem_read", read_file("a.txt")).ok());
}

// Without a test mapping, the loopback is what it is.
TEST_F(DataFolder, CurlNeverReachesThisMachine) {
  // A real listener stands behind the addresses, so a request that got out would be recorded, and
  // the failure cannot be put down to a closed port.
  fakes::FakeProvider server;
  server.on("GET", "/admin", fakes::ScriptedResponse::text(200, "the secret"));
  const std::string port = std::to_string(server.port());
  // Three spellings of one target: the number, a name that must be resolved first, and the number
  // without a scheme.
  for (const std::string& address : {"http://127.0.0.1:" + port + "/admin", "http://localhost:" + port + "/admin",
                                     "127.0.0.1:" + port + "/admin"}) {
    SCOPED_TRACE(address);
    auto result = call("shell_command", shell("curl", {"-s", address}));
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_NE(result.error().find("internal address"), std::string::npos) << result.error();
  }
  // The errors could also come after a fetch; the empty record shows that no request arrived.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
