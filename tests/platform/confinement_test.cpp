// Confined children, run for real: what the kernel lets them reach, what it
// keeps them from, and that the program that starts them stays free.
#include "platform/confinement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSafetyTimeout = std::chrono::milliseconds(60000);

class Confined : public testing::Test {
 protected:
  void SetUp() override {
    if (!confinement::available()) GTEST_SKIP() << "this kernel offers no Landlock";
    root_ = fs::temp_directory_path() / ("confinement-test-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write("ws/inside.txt", "inside");
    write("outside/kept.txt", "kept");
    write("data/secret.key", "secret");
    write("data/skills/tool/run.txt", "tool");
  }

  void TearDown() override {
    confinement::set_abi_for_testing(-1);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name) << text;
  }

  std::string read(const std::string& name) const {
    std::ifstream in(root_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  confinement::Rules workspace_rules() const {
    confinement::Rules rules;
    rules.writable = {root_ / "ws"};
    rules.closed = {root_ / "data"};
    return rules;
  }

  /// Runs `script` with /bin/sh in the workspace under `rules`.
  process::Output run(const std::string& script, const confinement::Rules& rules) const {
    auto ruleset = confinement::Ruleset::create(rules);
    EXPECT_TRUE(ruleset.ok()) << (ruleset.ok() ? "" : ruleset.error());
    process::Command command({"/bin/sh", "-c", script});
    command.cwd = root_ / "ws";
    command.env = {{"ROOT", root_.string()}};
    command.confinement = std::make_shared<const confinement::Ruleset>(std::move(ruleset.value()));
    process::RunOptions options;
    options.timeout = kSafetyTimeout;
    auto output = process::run(command, options);
    EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error());
    return output.ok() ? output.value() : process::Output{};
  }

  fs::path root_;
};

TEST_F(Confined, WritesOnlyInTheWorkspaceAndNeverReadsTheClosedFolder) {
  struct Case {
    const char* what;
    std::string script;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"write, rename and remove inside", "echo a > new.txt && mkdir d && mv new.txt d/ && rm -r d", true},
      {"read inside", "cat inside.txt", true},
      {"read and run system programs", "cat /etc/passwd > /dev/null && /usr/bin/env true", true},
      {"write to a sibling folder", "echo x > \"$ROOT/outside/new.txt\"", false},
      {"overwrite a file outside", "echo x > \"$ROOT/outside/kept.txt\"", false},
      {"move a file out", "mv inside.txt \"$ROOT/outside/\"", false},
      {"write through a link leading out", "ln -s \"$ROOT/outside\" out && echo x > out/via-link.txt", false},
      {"read the closed folder", "cat \"$ROOT/data/secret.key\"", false},
      {"list the closed folder", "ls \"$ROOT/data\"", false},
      {"write into the closed folder", "echo x > \"$ROOT/data/skills/planted.txt\"", false},
      {"write the shared temporary folder", "echo x > /tmp/confinement-escape-$$", false},
  };
  for (const auto& c : cases) {
    auto output = run(c.script, workspace_rules());
    if (c.allowed) {
      EXPECT_TRUE(output.status.success()) << c.what << ": " << output.stderr_bytes;
    } else {
      EXPECT_FALSE(output.status.success()) << c.what;
      EXPECT_NE(output.stderr_bytes.find("Permission denied"), std::string::npos) << c.what << ": "
                                                                                 << output.stderr_bytes;
    }
  }
  EXPECT_EQ(read("outside/kept.txt"), "kept");
  EXPECT_EQ(read("ws/inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(root_ / "outside/new.txt"));
  EXPECT_FALSE(fs::exists(root_ / "outside/via-link.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data/skills/planted.txt"));
}

TEST_F(Confined, TheProgramThatStartsAChildStaysFree) {
  auto output = run("echo x > \"$ROOT/outside/new.txt\"", workspace_rules());
  EXPECT_FALSE(output.status.success());
  write("outside/after.txt", "written by the program");
  EXPECT_EQ(read("outside/after.txt"), "written by the program");
  auto unconfined = process::run(process::Command({"/bin/sh", "-c", "echo x > \"$0\"", (root_ / "outside/free.txt").string()}));
  ASSERT_TRUE(unconfined.ok());
  EXPECT_TRUE(unconfined->status.success()) << unconfined->stderr_bytes;
}

TEST_F(Confined, AReadableFolderHoldingAClosedOneIsLeftOutButOneInsideItIsGranted) {
  confinement::Rules rules = workspace_rules();
  rules.readable = {root_, root_ / "data/skills/tool"};
  EXPECT_FALSE(run("cat \"$ROOT/outside/kept.txt\"", rules).status.success());
  EXPECT_TRUE(run("cat \"$ROOT/data/skills/tool/run.txt\"", rules).status.success());
  EXPECT_FALSE(run("cat \"$ROOT/data/secret.key\"", rules).status.success());
  EXPECT_FALSE(run("echo x > \"$ROOT/data/skills/tool/run.txt\"", rules).status.success());
  EXPECT_EQ(read("data/skills/tool/run.txt"), "tool");
}

TEST_F(Confined, WritableFoldersNeverHoldOrLieInAClosedFolder) {
  for (const fs::path& writable : {root_, root_ / "data/skills"}) {
    confinement::Rules rules = workspace_rules();
    rules.writable = {writable};
    auto ruleset = confinement::Ruleset::create(rules);
    ASSERT_FALSE(ruleset.ok()) << writable;
    EXPECT_NE(ruleset.error().find("closed folder"), std::string::npos) << ruleset.error();
  }
}

TEST_F(Confined, AProgramInstalledOutsideTheSystemFoldersCanRunWhenNamed) {
  fs::create_directories(root_ / "tools/bin");
  fs::copy_file("/usr/bin/cat", root_ / "tools/bin/cat");
  write("tools/share/note.txt", "note");
  const std::string script = "\"$ROOT/tools/bin/cat\" \"$ROOT/tools/share/note.txt\"";
  EXPECT_FALSE(run(script, workspace_rules()).status.success());
  confinement::Rules rules = workspace_rules();
  rules.programs = {root_ / "tools/bin/cat"};
  auto output = run(script, rules);
  EXPECT_TRUE(output.status.success()) << output.stderr_bytes;
  EXPECT_EQ(output.stdout_bytes, "note");
}

TEST_F(Confined, UnixSocketsAndTruncationByPathAreRefusedOnEveryAbi) {
  if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no python3";
  const std::string unix_socket = "/usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX)'";
  const std::string truncate = "/usr/bin/python3 -c 'import os, sys; os.truncate(sys.argv[1], 0)' "
                               "\"$ROOT/outside/kept.txt\"";
  // ABI 2 has no truncate right: the filter stands in for it there.
  for (int abi : {-1, 2}) {
    confinement::set_abi_for_testing(abi);
    auto socket = run(unix_socket, workspace_rules());
    EXPECT_FALSE(socket.status.success()) << abi;
    EXPECT_NE(socket.stderr_bytes.find("Permission denied"), std::string::npos) << socket.stderr_bytes;
    auto cut = run(truncate, workspace_rules());
    EXPECT_FALSE(cut.status.success()) << abi;
    EXPECT_EQ(read("outside/kept.txt"), "kept") << abi;
    EXPECT_TRUE(run("echo a > new.txt && : > new.txt", workspace_rules()).status.success()) << abi;
  }
}

TEST_F(Confined, SignalsToTheProgramAreRefusedWhereTheKernelScopesThem) {
  if (confinement::landlock_abi() < 6) GTEST_SKIP() << "signal scoping needs Landlock ABI 6";
  auto output = run("kill -0 $PPID", workspace_rules());
  EXPECT_FALSE(output.status.success());
  EXPECT_NE(output.stderr_bytes.find("not permitted"), std::string::npos) << output.stderr_bytes;
}

TEST_F(Confined, NothingStartsWhereTheKernelCannotConfine) {
  confinement::set_abi_for_testing(0);
  EXPECT_FALSE(confinement::available());
  auto ruleset = confinement::Ruleset::create(workspace_rules());
  ASSERT_FALSE(ruleset.ok());
  EXPECT_EQ(ruleset.error(), "kernel confinement is not available");
}

}  // namespace
