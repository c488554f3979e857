// The program's own writers keep what runs keep: the model's file tool, the
// deck tools' outputs and the shell's downloads never write into a repository's git folder (the
// user's next `git status` would run a planted monitor) nor what a
// configured server loads (the model's next call of the server would run
// it), however the path is spelt or linked; the reason is said in words.
// The rest of the workspace is written as before. The tools work in the
// program itself, so both sandbox modes answer alike.
#include <fcntl.h>

#include <string>
#include <vector>

#include "fsshell_fixture.h"
#include "mcp/launch_paths.h"
#include "mcp/server_loads.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/kept_paths.h"

namespace {

using fsshell_test::WorkspaceTest;
using tools_test::read_file;
namespace fs = std::filesystem;

class KeptWrites : public WorkspaceTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (!process::find_program("git").ok()) GTEST_SKIP() << "no git";
    WorkspaceTest::SetUp();
    confinement::set_namespaces_for_testing(GetParam() ? std::nullopt : std::optional<bool>(false));
    env::set_for_testing("GIT_CONFIG_NOSYSTEM", "1");
    env::set_for_testing("GIT_CONFIG_GLOBAL", (dir.path() / "none").string());
    git(root(), {"init", "-q", "."});
    git(root(), {"init", "-q", "sub/inner"});
    dir.write("ws/tools/server.py", "print('mine')\n");
    dir.write("ws/sub/inner/code.txt", "c");
    dir.write("ws/deck.pptx", "not really a deck");
    // Two thirds of what git takes for a git folder.
    dir.write("ws/almost/HEAD", "ref: refs/heads/main\n");
    fs::create_directories(root() / "almost" / "objects");
    // A HEAD alone, and a commondir alone: with the other, git takes the
    // folder for a git folder that reads its settings from elsewhere.
    dir.write("ws/head-only/HEAD", "ref: refs/heads/main\n");
    dir.write("ws/common-only/commondir", "../.git\n");
    // Links a run could have left for the tool to write through.
    fs::create_symlink(".git/config", root() / "config-link");
    fs::create_symlink(".git/hooks/post-checkout", root() / "hook-link");
    fs::create_symlink("tools/server.py", root() / "server-link");
    const fs::path script = root() / "tools" / "server.py";
    skills::execution::set_server_loads_source(
        [script] { return mcp::server_loads(mcp::plan_launch("python3", {script.string()}), {}); });
    config = read_file(root() / ".git" / "config");
  }
  void TearDown() override {
    skills::execution::set_server_loads_source(nullptr);
    confinement::set_namespaces_for_testing(std::nullopt);
    env::clear_testing_overrides();
  }

  static void git(const fs::path& where, std::vector<std::string> arguments) {
    process::Command command({"git"});
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    command.cwd = where;
    auto output = process::run(command, {});
    ASSERT_TRUE(output.ok()) << output.error();
    ASSERT_TRUE(output->status.success()) << output->stderr_bytes;
  }

  std::string kept_text(const std::string& path) const {
    return "Cannot write " + (root() / path).string() + ": what lies there is kept from tools";
  }

  std::string config;
};

json write_args(const std::string& path, bool overwrite = true) {
  return {{"action", "write"}, {"path", path}, {"content", "[core]\n\tfsmonitor = \"touch planted\"\n"},
          {"overwrite", overwrite}};
}

TEST_P(KeptWrites, RefusesGitFoldersAndWhatAServerLoadsWithTheReason) {
  struct Case {
    std::string tool;
    json arguments;
    std::string named;  // the path the refusal names, below the root
  };
  const std::vector<Case> cases = {
      {"filesystem_write", write_args(".git/config"), ".git/config"},
      {"filesystem_write", write_args(".git/hooks/post-checkout", false), ".git/hooks/post-checkout"},
      {"filesystem_write", write_args("./sub/../.git/hooks/x", false), ".git/hooks/x"},
      {"filesystem_write", write_args("sub/inner/.git/config"), "sub/inner/.git/config"},
      {"filesystem_write", write_args("sub/.git", false), "sub/.git"},
      {"filesystem_write", write_args("tools/server.py"), "tools/server.py"},
      {"filesystem_write", write_args("tools/helpers.py", false), "tools/helpers.py"},
      {"filesystem_write", write_args("config-link"), ".git/config"},
      {"filesystem_write", write_args("hook-link"), ".git/hooks/post-checkout"},
      {"filesystem_write", write_args("server-link"), "tools/server.py"},
      {"filesystem_write", json{{"action", "mkdir"}, {"path", ".git/more"}}, ".git/more"},
      {"filesystem_write", json{{"action", "mkdir"}, {"path", "tools/more"}}, "tools/more"},
      {"filesystem_write", json{{"action", "mkdir"}, {"path", "almost/refs"}}, "almost/refs"},
      {"filesystem_write", write_args("head-only/commondir", false), "head-only/commondir"},
      {"filesystem_write", write_args("common-only/HEAD", false), "common-only/HEAD"},
      // Names as a case-folding file system (exFAT, FAT) matches them.
      {"filesystem_write", json{{"action", "mkdir"}, {"path", "almost/Refs"}}, "almost/Refs"},
      {"filesystem_write", write_args("common-only/head", false), "common-only/head"},
      {"filesystem_write", write_args("sub/.GIT", false), "sub/.GIT"},
      {"filesystem_write", json{{"action", "mkdir"}, {"path", "sub/.Git"}}, "sub/.Git"},
      {"pptx_generate", json{{"outputPath", ".git/deck"}, {"slides", json::array({{{"title", "t"}}})}}, ".git/deck"},
      {"pptx_generate", json{{"outputPath", "tools/deck"}, {"slides", json::array({{{"title", "t"}}})}},
       "tools/deck"},
      {"pptx_preview_export", json{{"inputPath", "deck.pptx"}, {"outputDir", "tools/previews"}}, "tools/previews"},
      {"pptx_preview_export", json{{"inputPath", "deck.pptx"}, {"outputDir", ".git"}}, ".git/deck.pdf"},
      // A download is refused before it starts, in words (the run's own
      // rules refuse it as well).
      {"shell_command", json{{"command", "curl"}, {"args", {"-o", ".git/config", "https://example.com/c"}}},
       ".git/config"},
      {"shell_command",
       json{{"command", "curl"}, {"args", {"--output-dir", "tools", "-O", "https://example.com/a.py"}}}, "tools"},
      {"shell_command",
       json{{"command", "curl"}, {"args", {"--output=sub/inner/.git/hooks/post-checkout", "https://example.com/h"}}},
       "sub/inner/.git/hooks/post-checkout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments.dump());
    auto answer = call(c.tool, c.arguments);
    ASSERT_FALSE(answer.ok()) << answer.value();
    EXPECT_NE(answer.error().find(kept_text(c.named)), std::string::npos) << answer.error();
  }
  auto zh = call("filesystem_write", write_args(".git/config"), true);
  ASSERT_FALSE(zh.ok());
  EXPECT_NE(zh.error().find("无法写入 " + (root() / ".git/config").string()), std::string::npos) << zh.error();

  EXPECT_EQ(read_file(root() / ".git" / "config"), config);
  EXPECT_EQ(read_file(root() / "tools" / "server.py"), "print('mine')\n");
  for (const char* made : {".git/hooks/post-checkout", ".git/hooks/x", "sub/.git", "tools/helpers.py",
                           ".git/more", "tools/more", "tools/previews", "almost/refs", "almost/Refs",
                           "head-only/commondir", "common-only/HEAD", "common-only/head", "sub/.GIT"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / made))) << made;
  }
  // The user's git afterwards runs nothing planted.
  git(root(), {"status", "--short"});
  EXPECT_FALSE(fs::exists(root() / "planted"));
}

TEST_P(KeptWrites, TheRestOfTheWorkspaceIsWrittenAsBefore) {
  for (const json& arguments : {write_args("notes.txt", false), write_args("a.txt"), write_args("sub/new.txt", false),
                                write_args("sub/inner/code.txt"), write_args("tools-notes.txt", false),
                                write_args("HEAD", false), write_args("head-only/notes.txt", false),
                                json{{"action", "mkdir"}, {"path", "made"}},
                                json{{"action", "mkdir"}, {"path", "sub/inner/made"}}}) {
    auto answer = call("filesystem_write", arguments);
    EXPECT_TRUE(answer.ok()) << arguments.dump() << ": " << answer.error();
  }
  EXPECT_TRUE(fs::is_directory(root() / "sub" / "inner" / "made"));
}

INSTANTIATE_TEST_SUITE_P(NamespacesAndFallback, KeptWrites, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNamespaces" : "WithoutNamespaces";
                         });

}  // namespace
