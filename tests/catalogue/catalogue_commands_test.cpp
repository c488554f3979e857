// The four catalogue commands through the real dispatcher: listing,
// refresh, the toggle rules, and deletion with its folder guard.
#include <gtest/gtest.h>

#include <string>

#include "package_files.h"
#include "platform/clock.h"
#include "skills/builtin_sync.h"
#include "state_fixture.h"
#include "support/window_lanes.h"

namespace {

using catalogue_test::script_manifest;
using catalogue_test::write_file;
using catalogue_test::write_script_package;

class CatalogueCommands : public catalogue_test::StateTest {
 protected:
  // The test clock is set through a free function, not held by the fixture, so it is cleared here
  // to keep one test's time from reaching the next.
  void TearDown() override {
    util::set_clock_for_testing(nullptr);
    StateTest::TearDown();
  }

  void add_builtins() {
    // An ASSERT inside this lambda returns from the lambda only. A failure is recorded, but the
    // calling test carries on.
    with_db([](sqlite::Connection& db) { ASSERT_TRUE(skills::sync_builtin_skills(db).ok()); });
  }

  /// A script-skill row whose install path is `install_path`.
  void add_installed(const std::string& id, const std::string& install_path) {
    with_db([&](sqlite::Connection& db) {
      // ?1 fills both id and name, so a distinct id also gives the row a distinct name.
      auto inserted = db.execute(
          "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
          "install_path, created_at, updated_at) VALUES (?1, ?1, 'd', 1, '{}', 'command', 'safe', ?2, 1, 1)",
          id, install_path);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
  }
};

TEST_F(CatalogueCommands, ListAndRefreshAnswerTheWholeCatalogue) {
  // The fixture does not register the built-ins itself, so the catalogue starts empty until
  // add_builtins runs.
  auto listed = invoke("list_skills");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->dump(), "[]");
  auto refreshed = invoke("refresh_external_skills");
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  EXPECT_EQ(refreshed->dump(), "[]");

  add_builtins();
  // In byte order a capital Z sorts before lowercase letters, so a plain bytewise sort by name
  // would put this package first. Its place at index 15, after the 15 built-ins, comes from being
  // disabled.
  write_script_package(skills_root() / "pkg", script_manifest("s_pkg", "Zeta_pkg"));
  refreshed = invoke("refresh_external_skills");
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  ASSERT_EQ(refreshed->size(), 16u);
  // Found on disk, the package waits disabled, after every enabled row.
  EXPECT_EQ((*refreshed)[15]["name"], "Zeta_pkg");
  EXPECT_EQ((*refreshed)[15]["enabled"], false);
  EXPECT_EQ(*invoke("list_skills"), *refreshed);

  // A bad folder answers its text and no list.
  json bad = script_manifest("s_bad", "bad");
  bad["permissionLevel"] = "root";
  // The valid pkg folder is still there, but one bad folder is enough to turn the whole answer
  // into an error.
  write_script_package(skills_root() / "bad", bad);
  refreshed = invoke("refresh_external_skills");
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "技能 bad 的 permissionLevel 不合法");
}

TEST_F(CatalogueCommands, ToggleSwitchesAnyRowAndStampsIt) {
  add_builtins();
  // A fixed clock makes the stamp exact. createdAt stays 0 while updatedAt moves, and the non-zero
  // updatedAt is what makes a later built-in sync respect this switch.
  util::set_clock_for_testing([] { return int64_t{1'700'000'000'000}; });
  auto toggled = invoke("toggle_skill", {{"id", "skill_calculator"}, {"enabled", false}});
  ASSERT_TRUE(toggled.ok()) << toggled.error();
  EXPECT_EQ((*toggled)["enabled"], false);
  EXPECT_EQ((*toggled)["updatedAt"], 1'700'000'000'000);
  EXPECT_EQ((*toggled)["createdAt"], 0);
  EXPECT_EQ((*toggled)["handlerType"], "builtin");

  // The same value again still answers the row and moves the stamp.
  util::set_clock_for_testing([] { return int64_t{1'700'000'000'500}; });
  toggled = invoke("toggle_skill", {{"id", "skill_calculator"}, {"enabled", false}});
  ASSERT_TRUE(toggled.ok());
  EXPECT_EQ((*toggled)["updatedAt"], 1'700'000'000'500);

  auto missing = invoke("toggle_skill", {{"id", "skill_none"}, {"enabled", true}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find the skill to update.");
  // The same request is repeated after the language change, because the error text follows the
  // interface language at the time of the call.
  set_ui_language("zh-CN");
  missing = invoke("toggle_skill", {{"id", "skill_none"}, {"enabled", true}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "找不到要更新的技能");
  // Still 15 rows: toggling an unknown id does not create one.
  EXPECT_EQ(count(), 15);
}

TEST_F(CatalogueCommands, BuiltinsCannotBeDeletedAndMissingRowsAreReported) {
  add_builtins();
  auto denied = invoke("delete_skill", {{"id", "skill_weather"}});
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "Built-in skills cannot be deleted; they can only be enabled or disabled.");
  EXPECT_EQ(count("id = 'skill_weather'"), 1);

  // A row without a folder (an MCP tool) loses only its row; twice is missing.
  exec("INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
       "metadata, created_at, updated_at) VALUES ('mcp_t', 'mcp_t', 'd', 1, '{}', 'mcp', 'safe', '{}', 1, 1)");
  // install_path was left out of the insert and is NULL, so there is no folder to remove and the
  // folder guard has nothing to refuse.
  auto deleted = invoke("delete_skill", {{"id", "mcp_t"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted->is_null());
  auto again = invoke("delete_skill", {{"id", "mcp_t"}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not find the skill to delete.");
}

TEST_F(CatalogueCommands, DeleteRemovesOnlyFoldersInsideTheSkillsRoot) {
  std::filesystem::create_directories(skills_root());
  const auto outside = data_dir() / "outside";
  write_file(outside / "keep.txt", "keep");
  write_file(skills_root() / "inside" / "run.js", "x");
  // As written, this path lies under the root, but it resolves to `outside`. The guard has to
  // judge the resolved location, or deletion could reach keep.txt.
  std::filesystem::create_symlink(outside, skills_root() / "link_out");
  // As a string, ".../skills2" begins with ".../skills". Comparing whole path components is what
  // keeps this sibling out, where a plain prefix test would accept it.
  write_file(data_dir() / "skills2" / "keep.txt", "sibling with a shared prefix");

  struct Case {
    const char* what;
    std::string install_path;
    std::filesystem::path must_stay;  // empty: nothing to check
  };
  // Each entry names a folder that must be refused and a path that must survive. The root itself
  // is refused too, since removing it would take every installed package with it.
  const Case refused[] = {
      {"the root itself", skills_root().string(), skills_root()},
      {"outside the root", outside.string(), outside / "keep.txt"},
      {"a link inside pointing outside", (skills_root() / "link_out").string(), outside / "keep.txt"},
      {"out through ..", (skills_root() / ".." / "outside").string(), outside / "keep.txt"},
      {"a sibling sharing the prefix", (data_dir() / "skills2").string(), data_dir() / "skills2" / "keep.txt"},
  };
  int n = 0;
  for (const Case& c : refused) {
    // The ids run from s0 to s4, one row for each case, so no case depends on the row of another.
    const std::string id = "s" + std::to_string(n++);
    add_installed(id, c.install_path);
    auto deleted = invoke("delete_skill", {{"id", id}});
    ASSERT_FALSE(deleted.ok()) << c.what;
    // Always the Chinese text, even under the English interface.
    EXPECT_EQ(deleted.error(), "拒绝删除技能安装目录之外的文件夹") << c.what;
    // The row is removed even though the command answers with an error, so a refused folder does
    // not leave an entry that can't be deleted.
    EXPECT_EQ(count("id = '" + id + "'"), 0) << c.what << ": the row stays deleted";
    EXPECT_TRUE(std::filesystem::exists(c.must_stay)) << c.what;
  }

  // Nothing exists at this path. A folder the user has already removed by hand is not an error, so
  // its row can still be cleared.
  add_installed("gone", (skills_root() / "removed_by_hand").string());
  auto deleted = invoke("delete_skill", {{"id", "gone"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();

  add_installed("inside", (skills_root() / "inside").string());
  deleted = invoke("delete_skill", {{"id", "inside"}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  // The package folder goes while its parent stays: deletion stops at the install path and does
  // not tidy up the root.
  EXPECT_FALSE(std::filesystem::exists(skills_root() / "inside"));
  EXPECT_TRUE(std::filesystem::exists(skills_root()));
}

// The refresh scans in its turn: a switch the page makes after calling it is
// its later word, which the scan must not undo (a package found in a folder
// other than its row's is switched off by the scan).
TEST_F(CatalogueCommands, ASwitchCalledAfterARefreshStays) {
  write_script_package(skills_root() / "pkg", script_manifest("s_pkg", "pkg"));
  // The row starts enabled, with an install path other than the folder on disk. When the scan
  // finds s_pkg under skills/pkg, it takes the row over and switches it off, which is the write
  // that could undo the toggle.
  with_db([&](sqlite::Connection& db) {
    auto inserted = db.execute(
        "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
        "install_path, created_at, updated_at) VALUES ('s_pkg', 'pkg', 'd', 1, '{}', 'command', 'safe', ?1, 1, 1)",
        (data_dir() / "elsewhere" / "pkg").string());
    ASSERT_TRUE(inserted.ok()) << inserted.error();
  });
  support::WindowLanes window(*app_);
  window.hold_after_leaving("refresh_external_skills");

  // The order of the two sends is the point of the test: the refresh is called first, so the
  // switch is the later word.
  window.send("refresh", "refresh_external_skills");
  window.send("switch", "toggle_skill", {{"id", "s_pkg"}, {"enabled", true}});
  // The switch is answered before let_go and the refresh is collected after it, so the toggle must
  // not need the refresh's answer to have arrived.
  auto switched = window.answer("switch");
  ASSERT_TRUE(switched.ok()) << switched.error();
  window.let_go();
  auto refreshed = window.answer("refresh");

  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  // Had the scan run after the toggle, the row would end at enabled = 0.
  EXPECT_EQ(count("id = 's_pkg' AND enabled = 1"), 1) << "the scan undid the later switch";
  // The first check alone would also pass if no scan had happened. The path moving from
  // elsewhere/pkg to skills/pkg proves that it did.
  EXPECT_EQ(count("id = 's_pkg' AND install_path LIKE '%/skills/pkg'"), 1) << "the scan did not run";
}

}  // namespace
