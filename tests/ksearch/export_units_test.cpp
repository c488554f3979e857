/*
 * Exercises the helpers of an export one at a time, without a knowledge store: cleaning names and
 * table cells, reading the request, and choosing paths that are still free. The text and request
 * tests are tables of cases, so a new rule is usually one more row. The path tests work on real
 * files, because a name counts as taken when something on disk has it.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/export/export_command.h"
#include "knowledge/export/export_files.h"
#include "knowledge/export/export_request.h"
#include "knowledge/export/export_zip.h"
#include "platform/ids.h"

namespace ksearch_test {
namespace {

namespace fs = std::filesystem;
using knowledge::exports::export_name;

// Each refused character becomes one underscore, so ")/" gives two, and é gives one though it is
// two bytes in UTF-8. Dots and spaces are stripped from the ends only. The fallback is for names
// with nothing left: "/" still yields "_".
TEST(ExportNames, KeepSafeCharactersAndFallBackWhenNothingIsLeft) {
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"Q3 报告 (final)/draft", "Q3 报告 _final__draft"},
      {"a/b: c?", "a_b_ c_"},
      {"（全角）", "（全角）"},
      {"....", "fallback"},
      {"  . ", "fallback"},
      {" .hidden. ", "hidden"},
      {"/", "_"},
      {"é\tx", "__x"},
      {"", "fallback"},
  };
  for (const auto& c : cases) EXPECT_EQ(export_name(c.text, "fallback"), c.name) << c.text;
  EXPECT_EQ(knowledge::exports::markdown_cell("x|y\nz\r"), "x\\|y z\r");
}

// Formats are trimmed, lowercased and kept once, in order of first appearance; unknown ones, "md"
// among them, are dropped without an error. Scopes are trimmed but stay case-sensitive, so "ALL"
// is labelled like an unknown scope, "base".
TEST(ExportRequest, FormatsAreNormalisedAndScopesLabelled) {
  EXPECT_EQ(knowledge::exports::normalize_formats({" Markdown ", "markdown", "TXT", "md", "pdf", "jsonl"}),
            (std::vector<std::string>{"markdown", "txt", "jsonl"}));
  EXPECT_TRUE(knowledge::exports::normalize_formats({"md"}).empty());
  const std::pair<const char*, const char*> scopes[] = {
      {" all ", "all"}, {"ALL", "base"}, {"", "base"}, {"document", "document"}, {"selection", "selection"}};
  for (const auto& [scope, label] : scopes) EXPECT_EQ(knowledge::exports::scope_label(scope), label) << scope;
}

TEST(ExportRequest, ReaderRequiresTheFlagsAndRefusesNullLists) {
  json full = {{"scope", "all"}, {"includeMetadata", true}, {"includeDisabledChunks", false},
               {"includeSourceFiles", false}, {"zip", false}};
  auto read = knowledge::exports::read_export_request(full);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_FALSE(read->includeExternalSourceFiles);
  EXPECT_TRUE(read->formats.empty());
  EXPECT_FALSE(read->baseId.has_value());

  // Each case starts from the full request, removes the key in drop unless that is empty, then
  // lays patch over the rest.
  struct Case {
    std::string drop;
    json patch;
    std::string error;
  };
  const Case cases[] = {
      {"scope", json::object(), "missing field `scope`"},
      {"includeDisabledChunks", json::object(), "missing field `includeDisabledChunks`"},
      {"zip", json::object(), "missing field `zip`"},
      {"", {{"formats", nullptr}}, "invalid type for `formats`"},
      {"", {{"formats", {"markdown", 1}}}, "invalid type for `formats`"},
      {"", {{"includeExternalSourceFiles", nullptr}}, "invalid type for `includeExternalSourceFiles`"},
      {"", {{"baseId", 3}}, "invalid type for `baseId`"},
  };
  for (const auto& c : cases) {
    json input = full;
    if (!c.drop.empty()) input.erase(c.drop);
    for (const auto& [key, value] : c.patch.items()) input[key] = value;
    auto refused = knowledge::exports::read_export_request(input);
    ASSERT_FALSE(refused.ok()) << input.dump();
    // Only part of the message is compared, so text around it may change.
    EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
  }
  // For these two optional fields null means the same as absent, unlike the lists and flags above.
  json nulls = full;
  nulls["baseId"] = nullptr;
  nulls["outputDir"] = nullptr;
  EXPECT_TRUE(knowledge::exports::read_export_request(nulls).ok());
}

class FreeNames : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  // gtest builds a new fixture for each test, so each gets a folder of its own and parallel runs
  // do not meet.
  fs::path dir_ = fs::temp_directory_path() / ("veltrin-names-" + ids::new_uuid());
};

// The number goes before the last extension only, hence "a.tar-2.gz". A leading dot starts no
// extension in std::filesystem, so ".env" is numbered at its end.
TEST_F(FreeNames, FilesTakeTheNextFreeNumberBeforeTheExtension) {
  using knowledge::exports::unique_file_path;
  EXPECT_EQ(unique_file_path(dir_, "e.zip"), dir_ / "e.zip");
  touch("e.zip");
  EXPECT_EQ(unique_file_path(dir_, "e.zip"), dir_ / "e-2.zip");
  touch("e-2.zip");
  EXPECT_EQ(unique_file_path(dir_, "e.zip"), dir_ / "e-3.zip");
  touch(".env");
  EXPECT_EQ(unique_file_path(dir_, ".env"), dir_ / ".env-2");
  touch("noext");
  EXPECT_EQ(unique_file_path(dir_, "noext"), dir_ / "noext-2");
  touch("a.tar.gz");
  EXPECT_EQ(unique_file_path(dir_, "a.tar.gz"), dir_ / "a.tar-2.gz");
}

TEST_F(FreeNames, ExportFoldersGiveUpAfterTheHundredthName) {
  using knowledge::exports::unique_export_dir;
  fs::create_directories(dir_ / "x");
  auto second = unique_export_dir(dir_, "x", false);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, dir_ / "x-2");
  // The plain name counts as the first, so "x" and "x-2" to "x-100" are the hundred names.
  // create_directories accepts a folder that is already there, so starting again at 2 does no
  // harm.
  for (int n = 2; n <= 100; ++n) fs::create_directories(dir_ / ("x-" + std::to_string(n)));
  auto none = unique_export_dir(dir_, "x", false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Could not create a unique export directory.");
  // Freeing the last name shows that 100 itself is still tried.
  fs::remove_all(dir_ / "x-100");
  EXPECT_EQ(unique_export_dir(dir_, "x", true).value(), dir_ / "x-100");
}

}  // namespace
}  // namespace ksearch_test
