// A data folder (so the project folder of the Node.js pieces lands in a
// scratch place), a workspace "ws", and a way to call a built-in through the
// dispatcher as the tool loop does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../tools/tools_fixture.h"
#include "platform/env.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/project_root.h"

namespace browser_test {

namespace fs = std::filesystem;

/// tests/fakes in the source tree.
inline fs::path fakes_dir() { return fs::absolute(fs::path(__FILE__)).parent_path().parent_path() / "fakes"; }

class BuiltinTest : public testing::Test {
 protected:
  void SetUp() override {
    env::set_for_testing("XDG_DATA_HOME", (dir.path() / "data").string());
    fs::create_directories(dir.path() / "ws");
  }
  void TearDown() override { env::clear_testing_overrides(); }

  fs::path root() const { return fs::canonical(dir.path() / "ws"); }
  std::string workspace() const { return (dir.path() / "ws").string(); }
  fs::path project() const { return skills::builtins::project_root(); }

  /// The built-in `name` with `arguments` in the workspace (or `folder`).
  Result<std::string> call(const std::string& name, const json& arguments, bool is_zh = false,
                           std::optional<std::string> folder = std::nullopt,
                           const std::string& request_id = "req-browser") const {
    sqlite::Connection unused;
    skills::SkillRecord skill;
    skill.name = name;
    std::optional<std::string> workspace_dir = folder ? folder : std::optional<std::string>(workspace());
    return skills::builtins::dispatch_builtin(unused, "session_x", skill, arguments, workspace_dir, request_id,
                                              is_zh);
  }

  /// Puts `folder` before the search path until the test ends (or, with
  /// `only`, makes it the whole search path).
  void put_on_path(const fs::path& folder, bool only = false) const {
    std::string path = folder.string();
    if (!only) path += ":" + env::get("PATH").value_or("/usr/bin:/bin");
    env::set_for_testing("PATH", path);
  }

  tools_test::Scratch dir;
};

}  // namespace browser_test
