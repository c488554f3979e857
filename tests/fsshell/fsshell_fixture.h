// A workspace folder "ws" beside things that lie outside it, and a way to
// call a built-in through the dispatcher as the tool loop does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../tools/tools_fixture.h"
#include "app/app_config.h"
#include "platform/env.h"
#include "platform/net_address.h"
#include "platform/sqlite.h"
#include "skills/builtins/curl_targets.h"
#include "skills/builtins/dispatch.h"

namespace fsshell_test {

namespace fs = std::filesystem;

/// While it lives, curl in the shell sees the names of `hosts` resolve to
/// the given addresses (others as the system resolves them), and 127.0.0.1
/// counts as public: a fake server on the loopback plays a public host.
/// Every other internal address is still refused.
class PublicLoopback {
 public:
  explicit PublicLoopback(std::map<std::string, std::vector<std::string>> hosts = {{"public.example", {"127.0.0.1"}}}) {
    auto system = skills::builtins::system_curl_address_rule();
    skills::builtins::set_curl_address_rule_for_testing(skills::builtins::CurlAddressRule{
        [hosts, system](const std::string& host) -> Result<std::vector<std::string>> {
          if (auto found = hosts.find(host); found != hosts.end()) return found->second;
          return system.resolve(host);
        },
        [](const std::string& ip) { return ip != "127.0.0.1" && net::is_internal_address(ip); }});
  }
  ~PublicLoopback() { skills::builtins::set_curl_address_rule_for_testing(std::nullopt); }
  PublicLoopback(const PublicLoopback&) = delete;
  PublicLoopback& operator=(const PublicLoopback&) = delete;
};

/// While it lives, the program's data folder is `xdg/<identifier>` under
/// `base` (created), as a start with XDG_DATA_HOME there would place it.
class DataFolderAt {
 public:
  explicit DataFolderAt(const fs::path& base) : path_(base / "xdg" / app_config::load().identifier) {
    fs::create_directories(path_ / "skills");
    env::set_for_testing("XDG_DATA_HOME", (base / "xdg").string());
  }
  ~DataFolderAt() { env::clear_testing_overrides(); }
  DataFolderAt(const DataFolderAt&) = delete;
  DataFolderAt& operator=(const DataFolderAt&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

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
  /// A file tool's refusal of a path through `link`, a link below the root
  /// that leads out.
  std::string link_out_text(const std::string& link) const {
    return outside_text() + "\n" + link_reason(link);
  }
  /// The shell guard's refusal of the same.
  std::string shell_link_out(const std::string& link) const {
    return "Path is outside the authorized workspace.\n" + link_reason(link);
  }
  std::string link_reason(const std::string& link) const {
    return "The symbolic link " + (root() / link).string() + " leads outside the authorized workspace.";
  }

  tools_test::Scratch dir;
};

}  // namespace fsshell_test
