// The folder scan under the skills root and the two upserts it runs:
// which folders count, what a row holds, and which rows a package may touch.
#include <gtest/gtest.h>

#include <string>

#include "db_fixture.h"
#include "package_files.h"
#include "platform/clock.h"
#include "skills/external_sync.h"
#include "skills/skills_root.h"

namespace {

using catalogue_test::script_manifest;
using catalogue_test::write_file;
using catalogue_test::write_instruction_package;
using catalogue_test::write_script_package;

class ExternalSync : public catalogue_test::DbTest {
 protected:
  // Clears the clock that set_clock installs, so a fixed time does not carry over into the next
  // test.
  void TearDown() override { util::set_clock_for_testing(nullptr); }

  // The result is the number of folders synchronised, which can be higher than the number of rows
  // written.
  Result<int64_t> scan() { return skills::sync_external_skills(db_, data_dir()); }

  void set_clock(int64_t now) {
    // `now` is captured by value because the clock is called long after this function has
    // returned.
    util::set_clock_for_testing([now] { return now; });
  }
};

TEST_F(ExternalSync, TheRootIsTheStoredSettingElseTheDataFolder) {
  EXPECT_EQ(skills::skills_root_dir(db_, data_dir()), data_dir() / "skills");
  // The spaces are part of the expected path: the setting is used exactly as stored, without
  // trimming.
  ASSERT_TRUE(settings::upsert_app_setting(db_, "skills_dir", " /elsewhere/x ").ok());
  EXPECT_EQ(skills::skills_root_dir(db_, data_dir()), std::filesystem::path(" /elsewhere/x "));
  // The value becomes a one-byte blob instead of text. The root then falls back to the data
  // folder, as if nothing had been set.
  exec("UPDATE app_settings SET value = x'00' WHERE key = 'skills_dir'");
  EXPECT_EQ(skills::skills_root_dir(db_, data_dir()), data_dir() / "skills");
}

TEST_F(ExternalSync, ScanRegistersScriptAndInstructionFoldersOnly) {
  auto scanned = scan();  // creates the root
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(*scanned, 0);
  EXPECT_TRUE(std::filesystem::is_directory(skills_root()));

  // Without version and runtime the manifest is still accepted, and the row gets "0.0.0" and
  // "node".
  json bare = script_manifest("s1", "script_one");
  bare.erase("version");
  bare.erase("runtime");
  write_script_package(skills_root() / "one", bare);
  write_instruction_package(skills_root() / "two", "name: Daily Notes\ndescription: Notes\nhomepage: https://h.test");
  // This folder holds both kinds of manifest. skill.json wins and SKILL.md is not read as a second
  // skill, so the folder yields one row.
  write_script_package(skills_root() / "both", script_manifest("s3", "script_both"));
  write_instruction_package(skills_root() / "both", "name: ignored\ndescription: ignored");
  write_file(skills_root() / "empty" / "README.md", "nothing here");
  write_file(skills_root() / "loose.json", "{}");
  write_instruction_package(skills_root() / ".hidden", "name: Hidden\ndescription: Still scanned");

  set_clock(1234);
  scanned = scan();
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  // The four are one, two, both and .hidden. `empty` has neither manifest, and loose.json is a
  // file rather than a folder.
  EXPECT_EQ(*scanned, 4);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(column("s1", "version"), "0.0.0");
  EXPECT_EQ(column("s1", "runtime"), "node");
  EXPECT_EQ(column("s1", "install_path"), (skills_root() / "one").string());
  EXPECT_EQ(column("s1", "enabled"), "0") << "found on disk, not installed";
  EXPECT_EQ(column("s1", "created_at"), "1234");
  EXPECT_EQ(column("s1", "parameters_schema"), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(column("s3", "handler_type"), "command");
  EXPECT_EQ(count("name = 'ignored'"), 0);

  // With no _meta.json the id is built from the name: "Daily Notes" is lowercased, its space
  // becomes a hyphen, and "skill_" goes in front.
  const std::string notes = "skill_daily-notes";
  EXPECT_EQ(column(notes, "handler_type"), "instruction");
  EXPECT_EQ(column(notes, "permission_level"), "safe");
  EXPECT_EQ(column(notes, "entry"), "SKILL.md");
  EXPECT_EQ(column(notes, "runtime"), "NULL");
  EXPECT_EQ(column(notes, "parameters_schema"), "{}");
  // Only the body below the front matter is stored as instructions. The extra homepage key ends up
  // in metadata instead.
  EXPECT_EQ(column(notes, "instruction_content"), "Follow these steps.");
  EXPECT_EQ(column(notes, "metadata"), R"({"homepage":"https://h.test"})");
}

TEST_F(ExternalSync, DeeplyNestedManifestsAreRefusedOrIgnoredWithoutHarm) {
  // Such a folder used to take the program down at every start.
  std::string deep;
  // 30000 levels are far beyond the limit of 512 that the error names.
  for (int i = 0; i < 30000; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 30000; ++i) deep += "}";
  json shallow = script_manifest("deep", "deep_skill");
  shallow.erase("parametersSchema");
  std::string manifest = shallow.dump();
  // The deep part is spliced in as text just before the closing brace, so the test itself does not
  // have to build or dump a JSON value nested that deeply.
  manifest.insert(manifest.size() - 1, ",\"parametersSchema\":" + deep);
  write_file(skills_root() / "deep" / "skill.json", manifest);
  write_file(skills_root() / "deep" / "run.js", "console.log('ok')\n");
  auto scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_NE(scanned.error().find("JSON nesting is deeper than 512 levels"), std::string::npos) << scanned.error();
  EXPECT_EQ(count(), 0);

  // An instruction skill's _meta.json is optional: too deep counts as absent.
  std::filesystem::remove_all(skills_root() / "deep");
  // The front matter is valid here, so the skill can be registered without its _meta.json.
  write_instruction_package(skills_root() / "notes", "name: Notes\ndescription: Notes");
  write_file(skills_root() / "notes" / "_meta.json", "{\"slug\":\"x\",\"deep\":" + deep + "}");
  scanned = scan();
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(count(), 1);
  // The slug "x" is dropped along with the rest of the unreadable file, so the id comes from the
  // name.
  EXPECT_EQ(count("id = 'skill_notes'"), 1);
}

TEST_F(ExternalSync, RescanRefreshesContentButKeepsTheUsersSwitchAndCreationTime) {
  write_script_package(skills_root() / "one", script_manifest("s1", "script_one"));
  set_clock(1000);
  ASSERT_TRUE(scan().ok());
  exec("UPDATE skills SET enabled = 0 WHERE id = 's1'");
  json changed = script_manifest("s1", "script_one");
  changed["description"] = "New text";
  changed["version"] = "2.0.0";
  // Writing to the same folder keeps the install path, so the next scan treats this as a new
  // version of the same package and not as a takeover.
  write_script_package(skills_root() / "one", changed);
  set_clock(2000);
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(column("s1", "description"), "New text");
  EXPECT_EQ(column("s1", "version"), "2.0.0");
  EXPECT_EQ(column("s1", "enabled"), "0");
  // The first scan ran at 1000 and the second at 2000: an update moves updated_at and leaves
  // created_at alone.
  EXPECT_EQ(column("s1", "created_at"), "1000");
  EXPECT_EQ(column("s1", "updated_at"), "2000");
}

// Anything that can write the skills folder can put a package there; only
// the user's own install or switch makes it run.
TEST_F(ExternalSync, AFolderFoundOnDiskWaitsForTheUsersSwitch) {
  write_script_package(skills_root() / "planted", script_manifest("s_planted", "planted"));
  write_instruction_package(skills_root() / "notes", "name: Notes\ndescription: Notes");
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(column("s_planted", "enabled"), "0");
  EXPECT_EQ(column("skill_notes", "enabled"), "0");

  // This stands in for the user's switch. The folders do not move before the next scan, so both
  // rows keep enabled = 1.
  exec("UPDATE skills SET enabled = 1 WHERE id IN ('s_planted', 'skill_notes')");
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(column("s_planted", "enabled"), "1") << "an enabled skill keeps its state";
  EXPECT_EQ(column("skill_notes", "enabled"), "1");

  // Another folder borrowing the id and name of an enabled skill is another
  // package: it takes the row over disabled.
  std::filesystem::remove_all(skills_root() / "planted");
  // The id and name match the enabled row and only the folder differs. The install path is
  // therefore what decides whether the earlier consent still applies.
  write_script_package(skills_root() / "impostor", script_manifest("s_planted", "planted"));
  ASSERT_TRUE(scan().ok());
  EXPECT_EQ(column("s_planted", "install_path"), (skills_root() / "impostor").string());
  EXPECT_EQ(column("s_planted", "enabled"), "0");

  // The install commands register what the user chose, enabled.
  auto installed = skills::upsert_command_skill(db_, skills_root() / "impostor",
                                                skills_root() / "impostor" / "skill.json",
                                                skills::Arrival::Installed, false);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(column("s_planted", "enabled"), "0") << "a refresh keeps the state it has";
  write_script_package(skills_root() / "fresh", script_manifest("s_fresh", "fresh"));
  ASSERT_TRUE(skills::upsert_command_skill(db_, skills_root() / "fresh", skills_root() / "fresh" / "skill.json",
                                           skills::Arrival::Installed, false)
                  .ok());
  EXPECT_EQ(column("s_fresh", "enabled"), "1");
}

TEST_F(ExternalSync, APackageNeverTakesOverAnotherRow) {
  exec("INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
       "created_at, updated_at) VALUES ('skill_weather', 'weather', 'built-in', 1, '{}', 'builtin', 'network', 0, 0), "
       "('s_other', 'taken_name', 'other', 1, '{}', 'command', 'safe', 7, 7)");
  // Three kinds of clash follow: a built-in's id and name, an id whose row has another name, and a
  // name whose row has another id. Each folder is skipped without an error, so the scan goes on.
  write_script_package(skills_root() / "weather", script_manifest("skill_weather", "weather"));
  write_script_package(skills_root() / "same_id", script_manifest("s_other", "another_name"));
  write_script_package(skills_root() / "same_name", script_manifest("s_new", "taken_name"));
  auto scanned = scan();
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  EXPECT_EQ(*scanned, 3);  // reported as synchronised though nothing was written
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(column("skill_weather", "description"), "built-in");
  EXPECT_EQ(column("skill_weather", "handler_type"), "builtin");
  EXPECT_EQ(column("s_other", "name"), "taken_name");
  // updated_at is still 7, which shows that the row was not written at all, not even with equal
  // values.
  EXPECT_EQ(column("s_other", "updated_at"), "7");
}

TEST_F(ExternalSync, TheFirstBadFolderEndsTheScanWithItsChineseText) {
  json bad = script_manifest("bad", "bad");
  bad["runtime"] = "ruby";
  write_script_package(skills_root() / "bad", bad);
  auto scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "技能 bad 的 runtime 暂仅支持 node 或 python");

  // Each bad folder is removed before the next is written. The scan ends at the first failure, so
  // a leftover could hide the error being tested.
  std::filesystem::remove_all(skills_root() / "bad");
  // The closing brace is left out, so parsing fails at the end of the text. Only the stable part
  // of the parser's message is compared.
  write_file(skills_root() / "broken" / "skill.json", "{\"id\": \"x\"");
  scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_NE(scanned.error().find("at line 1 column"), std::string::npos) << scanned.error();

  std::filesystem::remove_all(skills_root() / "broken");
  // A description of nothing but spaces counts as absent. The message names the skill by its front
  // matter name, not by its folder "md".
  write_instruction_package(skills_root() / "md", "name: 周报\ndescription:   ");
  scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "技能 周报 缺少 description");

  std::filesystem::remove_all(skills_root() / "md");
  write_file(skills_root() / "meta" / "SKILL.md", "---\nname: m\ndescription: d\n---\n");
  // The slug serves as the id, so a space in it is refused. A readable _meta.json with a bad slug
  // ends the scan, whereas one nested too deeply is ignored.
  write_file(skills_root() / "meta" / "_meta.json", "{\"slug\": \"has space\"}");
  scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "技能 id 只能包含字母、数字、下划线或短横线");
}

TEST_F(ExternalSync, AnUncreatableRootFailsWithTheSystemText) {
  // A regular file stands where a parent directory is needed, so creating the root below it fails.
  // On Linux that is ENOTDIR, number 20, and the system's text reaches the caller unchanged.
  write_file(data_dir() / "blocker", "a file");
  ASSERT_TRUE(settings::upsert_app_setting(db_, "skills_dir", (data_dir() / "blocker" / "skills").string()).ok());
  auto scanned = scan();
  ASSERT_FALSE(scanned.ok());
  EXPECT_EQ(scanned.error(), "Not a directory (os error 20)");
}

}  // namespace
