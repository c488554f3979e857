// The data locations: the list with its folders made on the way, and the
// opener started with exactly one argument (a recording "xdg-open" placed
// first on PATH).
#include "settings/data_locations.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app_config.h"
#include "models/model_state_fixture.h"

namespace {

using models_test::StateTest;
namespace fs = std::filesystem;

class DataLocations : public StateTest {
 protected:
  /// Puts a recording "xdg-open" first on PATH; it writes its argument count
  /// and arguments to `record_` (renamed into place when complete).
  void install_recording_opener() {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    record_ = dir_ / "opener-record";
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\n"
           << "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << record_.string()
           << ".tmp'\nmv '" << record_.string() << ".tmp' '" << record_.string() << "'\n";
    script.close();
    ::chmod((bin / "xdg-open").c_str(), 0755);
    env::set_for_testing("PATH", bin.string() + ":/usr/bin:/bin");
  }

  /// The recorded lines; empty when the opener did not run within the wait.
  std::vector<std::string> recorded() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(record_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path record_;
};

TEST_F(DataLocations, ListsThreeEntriesAndCreatesTheirFolders) {
  const std::string app_name = app_config::load().appName;
  for (const char* language : {"en", "zh-CN"}) {
    set_ui_language(language);
    auto listed = invoke("get_data_locations");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    const json& database = (*listed)[0];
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
  EXPECT_TRUE(fs::is_directory(dir_ / "knowledge" / "sources"));
  EXPECT_TRUE(fs::is_directory(dir_ / "knowledge" / "exports"));

  json first = invoke("get_data_locations").value()[0];
  std::vector<std::string> keys;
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
  install_recording_opener();
  auto opened = invoke("open_data_location", {{"kind", "database"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened->is_null());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", dir_.string()})) << "the database file's folder";

  fs::remove(record_);
  ASSERT_TRUE(invoke("open_data_location", {{"kind", "knowledge"}}).ok());
  EXPECT_EQ(recorded(), (std::vector<std::string>{"1", (dir_ / "knowledge").string()}));
}

TEST_F(DataLocations, OpenRefusesUnknownKindsInEnglishAndReportsAMissingOpener) {
  install_recording_opener();
  set_ui_language("zh-CN");
  for (const char* kind : {"Database", "knowledge ", ""}) {
    auto opened = invoke("open_data_location", {{"kind", kind}});
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "Could not find the matching data location.") << kind;
  }

  fs::path empty_bin = dir_ / "empty-bin";
  fs::create_directories(empty_bin);
  env::set_for_testing("PATH", empty_bin.string());
  auto missing = invoke("open_data_location", {{"kind", "skills"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
