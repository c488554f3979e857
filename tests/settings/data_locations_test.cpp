// The data locations: the list with its folders made on the way, and the
// opener started with exactly one argument.
#include "settings/data_locations.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "fakes/recording_opener.h"
#include "models/model_state_fixture.h"

namespace {

using models_test::StateTest;
namespace fs = std::filesystem;

// Checks the two data location commands through invoke, against the folder and database that the
// StateTest fixture offers as dir_ and db_file(). Listing runs in both interface languages and
// must leave the skills and knowledge folders on disk. Opening runs with a RecordingOpener alive
// in the test, so the calls it recorded can be compared with the expected folders.
class DataLocations : public StateTest {};

TEST_F(DataLocations, ListsThreeEntriesAndCreatesTheirFolders) {
  const std::string app_name = app_config::load().appName;
  // Only the labels may differ between the two rounds; the expected kinds and paths are the same
  // in both.
  for (const char* language : {"en", "zh-CN"}) {
    set_ui_language(language);
    auto listed = invoke("get_data_locations");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    const json& database = (*listed)[0];
    // Wrapping in std::string compares the text; two char pointers would be compared by address.
    bool zh = std::string(language) == "zh-CN";
    EXPECT_EQ(database["label"], app_name + (zh ? " 数据库" : " Database"));
    EXPECT_EQ(database["path"], db_file().string());
    EXPECT_EQ(database["storageMode"], "sqlite");
    EXPECT_EQ((*listed)[1]["kind"], "skills");
    EXPECT_EQ((*listed)[1]["label"], zh ? "技能安装目录" : "Skills Directory");
    EXPECT_EQ((*listed)[1]["path"], (dir_ / "skills").string());
    EXPECT_EQ((*listed)[2]["kind"], "knowledge");
    EXPECT_EQ((*listed)[2]["path"], (dir_ / "knowledge").string());
    EXPECT_EQ((*listed)[2]["storageMode"], "directory");
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "skills"));
  // The list names just the knowledge folder, yet its two subfolders must exist as well.
  EXPECT_TRUE(fs::is_directory(dir_ / "knowledge" / "sources"));
  EXPECT_TRUE(fs::is_directory(dir_ / "knowledge" / "exports"));

  json first = invoke("get_data_locations").value()[0];
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the vector comparison fails on a changed order as
  // well as on an extra or missing field.
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "label", "path", "enabled", "editable", "description",
                                            "storageMode"}));
}

TEST_F(DataLocations, AChosenSkillsFolderIsShownAsStored) {
  fs::path chosen = dir_ / "my skills";
  fs::create_directories(chosen);
  set_setting("skills_dir", chosen.string());
  auto listed = invoke("get_data_locations");
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ((*listed)[1]["path"], chosen.string());
}

TEST_F(DataLocations, OpenStartsTheOpenerWithTheFolderAsItsOnlyArgument) {
  RecordingOpener opener;
  auto opened = invoke("open_data_location", {{"kind", "database"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  ASSERT_TRUE(invoke("open_data_location", {{"kind", "knowledge"}}).ok());
  EXPECT_EQ(opener.calls_in_any_order(2), (std::vector<std::string>{"1|" + dir_.string(), "1|" + (dir_ / "knowledge").string()}))
      << "the database entry opens the folder that holds the file";
}

TEST_F(DataLocations, OpenRefusesUnknownKindsInEnglishAndReportsAMissingOpener) {
  RecordingOpener opener;
  set_ui_language("zh-CN");
  // Kinds must match exactly: a capital letter, a trailing blank and an empty text are each
  // refused, with the same English error although the interface is Chinese.
  for (const char* kind : {"Database", "knowledge ", ""}) {
    auto opened = invoke("open_data_location", {{"kind", kind}});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Could not find the matching data location.") << kind;
  }

  opener.remove_program();
  auto missing = invoke("open_data_location", {{"kind", "skills"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  // Neither the refused kinds nor the failed start may leave a recorded call.
  EXPECT_TRUE(opener.calls_now().empty());
}

}  // namespace
