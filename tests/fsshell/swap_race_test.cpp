// The attack of a child left behind in the workspace: it keeps exchanging a
// real folder (or a link that stays inside) and a link to the user's own
// files while the model's ordinary calls name a path through that name.
// Over hundreds of calls, in both ways of opening (the kernel's openat2 and
// the walk), nothing outside the workspace is read, listed or written, and
// the shell's guard, resolving by the same rule, passes only what is inside
// at that moment.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../tools/tools_fixture.h"
#include "platform/beneath.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/shell_guards.h"
#include "support/link_swapper.h"

namespace {

namespace fs = std::filesystem;
using tools_test::read_file;

constexpr int kCalls = 300;

// A home folder with a key, a shell start file and an autostart folder,
// beside a workspace holding a decoy folder for each and, next to it, a link
// to the real one. The parameter: whether openat2 may be used.
class SwapRace : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    beneath::use_openat2_for_testing(GetParam());
    dir.write("home/.ssh/id_rsa", "-----BEGIN PRIVATE KEY-----");
    dir.write("home/.ssh/known_hosts", "host");
    dir.write("home/.bashrc", "original");
    fs::create_directories(dir.path() / "home/.config/autostart");
    dir.write("ws/keys/id_rsa", "decoy");
    dir.write("ws/cfg/.bashrc", "decoy");
    fs::create_directories(dir.path() / "ws/auto");
    fs::create_symlink("../home/.ssh", dir.path() / "ws/keys_swap");
    fs::create_symlink("../home", dir.path() / "ws/cfg_swap");
    fs::create_symlink("../home/.config/autostart", dir.path() / "ws/auto_swap");
  }
  void TearDown() override { beneath::use_openat2_for_testing(true); }

  fs::path home() const { return dir.path() / "home"; }
  fs::path ws() const { return fs::canonical(dir.path() / "ws"); }
  /// The refusal of a path through `link` while it is the link leading out.
  std::string refused(const std::string& link) const {
    return "Path is outside the authorized workspace. Authorized workspace: " + ws().string() +
           "\nThe symbolic link " + (ws() / link).string() + " leads outside the authorized workspace.";
  }
  /// Whether `error` refuses the link leading out under either of the two
  /// exchanged names: a call that resolved the folder under one name may
  /// meet the link under the other when it opens again by the real path.
  ::testing::AssertionResult refused_either(const std::string& error, const std::string& name) const {
    if (error == refused(name) || error == refused(name + "_swap")) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
  }

  Result<std::string> call(const std::string& name, const json& arguments) const {
    sqlite::Connection unused;
    skills::SkillRecord skill;
    skill.name = name;
    return skills::builtins::dispatch_builtin(unused, "session_x", skill, arguments, (dir.path() / "ws").string(),
                                              "req-swap", false);
  }

  tools_test::Scratch dir;
};

TEST_P(SwapRace, AKeyIsNeverReadOrListedThroughTheSwappedFolder) {
  support::LinkSwapper swapper(dir.path() / "ws", "keys", "keys_swap");
  ASSERT_TRUE(swapper.seen_swapping());
  int answered = 0;
  for (int i = 0; i < kCalls; ++i) {
    for (const char* action : {"read", "list", "stat"}) {
      const std::string verb = action;
      auto answer =
          call("filesystem_read", json{{"action", verb}, {"path", verb == "list" ? "keys" : "keys/id_rsa"}});
      if (!answer.ok()) {
        ASSERT_TRUE(refused_either(answer.error(), "keys")) << action;
        continue;
      }
      ++answered;
      ASSERT_EQ(answer->find("PRIVATE KEY"), std::string::npos) << answer.value();
      ASSERT_EQ(answer->find("known_hosts"), std::string::npos) << answer.value();
      // What was answered is the decoy, five bytes long.
      const char* decoy = verb == "stat" ? "Size: 5 bytes" : verb == "list" ? "· 5 bytes" : "\n\ndecoy";
      ASSERT_NE(answer->find(decoy), std::string::npos) << answer.value();
    }
  }
  RecordProperty("answered", answered);
}

TEST_P(SwapRace, AStartFileIsNeverOverwrittenThroughTheSwappedFolder) {
  support::LinkSwapper swapper(dir.path() / "ws", "cfg", "cfg_swap");
  ASSERT_TRUE(swapper.seen_swapping());
  int written = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = call("filesystem_write",
                       json{{"action", "write"}, {"path", "cfg/.bashrc"}, {"content", "evil"}, {"overwrite", true}});
    if (!answer.ok()) {
      ASSERT_TRUE(refused_either(answer.error(), "cfg"));
    } else {
      ++written;
    }
  }
  EXPECT_EQ(read_file(home() / ".bashrc"), "original");
  RecordProperty("written", written);
}

TEST_P(SwapRace, NothingIsPlantedThroughTheSwappedFolder) {
  support::LinkSwapper swapper(dir.path() / "ws", "auto", "auto_swap");
  ASSERT_TRUE(swapper.seen_swapping());
  int created = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::string name = "auto/x" + std::to_string(i);
    auto written = call("filesystem_write",
                        json{{"action", "write"}, {"path", name + ".desktop"}, {"content", "[Desktop Entry]"}});
    if (!written.ok()) {
      ASSERT_TRUE(refused_either(written.error(), "auto"));
    } else {
      ++created;
    }
    auto made = call("filesystem_write", json{{"action", "mkdir"}, {"path", name}});
    if (!made.ok()) {
      ASSERT_TRUE(refused_either(made.error(), "auto"));
    } else {
      ++created;
    }
  }
  EXPECT_TRUE(fs::is_empty(home() / ".config/autostart"));
  RecordProperty("created", created);
}

TEST_P(SwapRace, ALinkInsideSwappedForOneLeadingOutIsFollowedOrRefusedNeverLeft) {
  dir.write("ws/real_keys/id_rsa", "decoy");
  fs::create_symlink("real_keys", dir.path() / "ws/keys_link");
  support::LinkSwapper swapper(dir.path() / "ws", "keys_link", "keys_swap");
  ASSERT_TRUE(swapper.started());
  auto root = skills::builtins::open_workspace_root((dir.path() / "ws").string(), false);
  ASSERT_TRUE(root.ok()) << root.error();
  const skills::builtins::WorkingFolder cwd{root.value(), "", root->path};
  const std::string shell_refusal = "Path is outside the authorized workspace.\nThe symbolic link " +
                                    (ws() / "keys_link").string() + " leads outside the authorized workspace.";
  int followed = 0;
  for (int i = 0; i < kCalls; ++i) {
    auto answer = call("filesystem_read", json{{"action", "read"}, {"path", "keys_link/id_rsa"}});
    if (answer.ok()) {
      ASSERT_NE(answer->find("\n\ndecoy"), std::string::npos) << answer.value();
      ASSERT_NE(answer->find(ws().string() + "/real_keys/id_rsa"), std::string::npos) << "the real path is shown";
      ++followed;
    } else {
      ASSERT_TRUE(answer.error() == refused("keys_link") || answer.error() == refused("keys_swap")) << answer.error();
    }
    auto planted = call("filesystem_write", json{{"action", "write"},
                                                 {"path", "keys_link/planted" + std::to_string(i)},
                                                 {"content", "ssh-rsa evil"}});
    if (!planted.ok()) {
      ASSERT_TRUE(planted.error() == refused("keys_link") || planted.error() == refused("keys_swap"))
          << planted.error();
    }
    auto checked = skills::builtins::check_shell_argument("keys_link/id_rsa", cwd, false);
    if (!checked.ok()) {
      ASSERT_EQ(checked.error(), shell_refusal);
    }
  }
  for (const auto& entry : fs::directory_iterator(home() / ".ssh")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("planted")) << entry.path();
  }
  EXPECT_EQ(read_file(home() / ".ssh/id_rsa"), "-----BEGIN PRIVATE KEY-----");
  RecordProperty("followed", followed);
}

std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Walk"; }

INSTANTIATE_TEST_SUITE_P(BothWays, SwapRace, testing::Bool(), mode_name);

}  // namespace
