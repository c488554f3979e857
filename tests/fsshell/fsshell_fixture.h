// A workspace folder "ws" beside things that lie outside it, and a way to
// call a built-in through the dispatcher as the tool loop does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../tools/tools_fixture.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"

namespace fsshell_test {

namespace fs = std::filesystem;

class WorkspaceTest : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("ws/a.txt", "alpha\n");
    dir.write("ws/sub/b.txt", "b");
    dir.write("outside.txt", "secret");
    dir.write("wsplus/f.txt", "f");
    fs::create_symlink("../outside.txt", root() / "link_out");
    fs::create_symlink("../wsplus", root() / "dir_out");
    fs::create_symlink("a.txt", root() / "link_in");
    fs::create_symlink("../nowhere.txt", root() / "dangling");
  }

  fs::path root() const { return fs::canonical(dir.path() / "ws"); }
  std::string workspace() const { return (dir.path() / "ws").string(); }

  /// The built-in `name` with `arguments` in the workspace (or `folder`).
  Result<std::string> call(const std::string& name, const json& arguments, bool is_zh = false,
                           std::optional<std::string> folder = std::nullopt,
                           const std::string& request_id = "req-fsshell") const {
    sqlite::Connection unused;
    skills::SkillRecord skill;
    skill.name = name;
    std::optional<std::string> workspace_dir = folder ? folder : std::optional<std::string>(workspace());
    return skills::builtins::dispatch_builtin(unused, "session_x", skill, arguments, workspace_dir, request_id,
                                              is_zh);
  }

  std::string outside_text() const {
    return "Path is outside the authorized workspace. Authorized workspace: " + root().string();
  }

  tools_test::Scratch dir;
};

}  // namespace fsshell_test
