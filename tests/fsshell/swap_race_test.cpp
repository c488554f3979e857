// The attack of a child left behind in the workspace: it keeps exchanging a
// real folder and a link to the user's own files while the model's ordinary
// calls name a path through that folder. Over hundreds of calls, in both
// ways of opening (the kernel's openat2 and the walk), nothing outside the
// workspace is read, listed or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../tools/tools_fixture.h"
#include "platform/beneath.h"
#include "platform/sqlite.h"
#include "skills/builtins/dispatch.h"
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
  std::string outside_text() const {
    return "Path is outside the authorized workspace. Authorized workspace: " +
           fs::canonical(dir.path() / "ws").string();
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
        ASSERT_EQ(answer.error(), outside_text()) << action;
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
      ASSERT_EQ(answer.error(), outside_text());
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
      ASSERT_EQ(written.error(), outside_text());
    } else {
      ++created;
    }
    auto made = call("filesystem_write", json{{"action", "mkdir"}, {"path", name}});
    if (!made.ok()) {
      ASSERT_EQ(made.error(), outside_text());
    } else {
      ++created;
    }
  }
  EXPECT_TRUE(fs::is_empty(home() / ".config/autostart"));
  RecordProperty("created", created);
}

std::string mode_name(const testing::TestParamInfo<bool>& info) { return info.param ? "Kernel" : "Walk"; }

INSTANTIATE_TEST_SUITE_P(BothWays, SwapRace, testing::Bool(), mode_name);

}  // namespace
