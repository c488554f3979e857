/*
 * Covers the names under which imported documents are archived and the removal of those copies.
 * The two name functions turn free text and paths into plain names, with a fallback when nothing
 * usable is left. Removal takes a list of stored paths and deletes a document's folder only if the
 * path lies at sources/base/document/file, so the RemoveArchived tests build such trees in a
 * temporary folder and check what survives.
 */
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "knowledge/archive.h"
#include "kstore/kstore_support.h"

namespace kstore_test {
namespace {

using knowledge::import_doc::safe_file_name_of;
using knowledge::import_doc::slug;

// Characters other than ASCII letters, digits, "-" and "_" turn into "_", and underscores at the
// ends are then stripped: "__a b__" gives "a_b", while the inner pair of "a__b" stays. If nothing
// is left, as with "知识库", the result is "item".
TEST(ArchiveNames, Slug) {
  const std::pair<std::string, std::string> cases[] = {
      {"kb_default", "kb_default"}, {"Report 2024.pdf", "Report_2024_pdf"}, {"__a b__", "a_b"},
      {"-x-", "-x-"},               {"知识库", "item"},                    {"", "item"},
      {"é", "item"},                {"a__b", "a__b"},                      {"doc_0f1e-2d3c", "doc_0f1e-2d3c"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(slug(input), output) << input;
}

// Takes the last path component, strips blanks and dots at its ends, and replaces control
// characters, backslashes and invisible direction or zero-width marks with "_". Other scripts are
// kept, unlike in slug. A name that is empty after this, or is not valid UTF-8, becomes the
// fallback.
TEST(ArchiveNames, SafeFileNameOfAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/data/ report.pdf ", "report.pdf"},
      {".env", "env"},
      {"notes.", "notes"},
      {"...", "doc_fallback"},
      {"a\tb.txt", "a_b.txt"},
      {"/home/user/folder/", "folder"},
      {"/", "doc_fallback"},
      {"a\\b.txt", "a_b.txt"},
      {"x\xC2\x85y.md", "x_y.md"},  // U+0085, a C1 control
      {"\u202Egnp.exe", "_gnp.exe"},  // a right-to-left override
      {"a\u200Bb\u2067.txt", "a_b_.txt"},
      {"报告 (最终).docx", "报告 (最终).docx"},
      {"/d/..", "doc_fallback"},
      {"bad\xFF.txt", "doc_fallback"},
      {"", "doc_fallback"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(safe_file_name_of(input, "doc_fallback"), output) << input;
}

class RemoveArchived : public ::testing::Test {
 protected:
  fs::path sources() const { return dir_.path() / "knowledge" / "sources"; }
  // Creates the file with its folders and returns the full path, the form in which the paths are
  // passed to the removal.
  fs::path copy_at(const std::string& relative) { return dir_.write("knowledge/sources/" + relative, "x"); }
  TempDir dir_;
};

// The depth below the sources folder decides. For loose.pdf the parent is the base's folder and
// for top.pdf the sources folder itself, so removing the parent there would take other documents
// along.
TEST_F(RemoveArchived, RemovesOnlyADocumentsOwnFolder) {
  fs::path doc = copy_at("kb/doc_1/file.pdf");
  fs::path sibling = copy_at("kb/doc_2/file.pdf");
  fs::path loose = copy_at("kb/loose.pdf");           // straight in a base's folder
  fs::path top = copy_at("top.pdf");                  // straight in the sources folder
  fs::path outside = dir_.write("elsewhere/doc/x.pdf", "x");
  testing::internal::CaptureStderr();
  knowledge::remove_archived_sources(dir_.path(), {doc.string(), loose.string(), top.string(), outside.string(),
                                                    (sources() / "kb").string(), sources().string(),
                                                    (sources() / "kb/doc_9/missing.pdf").string(), ""});
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(doc.parent_path()));
  EXPECT_TRUE(fs::exists(sibling));
  EXPECT_TRUE(fs::exists(loose));
  EXPECT_TRUE(fs::exists(top));
  EXPECT_TRUE(fs::exists(outside));
  // Paths that do not qualify, a missing file and an empty path are skipped without a log line.
  EXPECT_EQ(logged, "");
}

// The link itself lies outside the sources folder, so only its resolved target passes the location
// check.
TEST_F(RemoveArchived, ALinkIntoTheSourcesFolderIsResolvedFirst) {
  fs::path doc = copy_at("kb/doc_1/file.pdf");
  fs::path link = dir_.path() / "shortcut.pdf";
  fs::create_symlink(doc, link);
  knowledge::remove_archived_sources(dir_.path(), {link.string()});
  EXPECT_FALSE(fs::exists(doc.parent_path()));
}

TEST_F(RemoveArchived, AMissingSourcesFolderRemovesNothing) {
  fs::path other = dir_.write("knowledge/other/kb/doc/file.pdf", "x");
  knowledge::remove_archived_sources(dir_.path(), {other.string()});
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(RemoveArchived, AFailedRemovalIsLoggedAndSwallowed) {
  // The superuser may delete in a folder without write permission, so the failure could not be
  // provoked.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::path doc = copy_at("kb/doc_1/file.pdf");
  // Without write permission on the folder, the file in it cannot be unlinked.
  fs::permissions(doc.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  testing::internal::CaptureStderr();
  knowledge::remove_archived_sources(dir_.path(), {doc.string()});
  std::string logged = testing::internal::GetCapturedStderr();
  // Gives the permissions back before the checks, so the temporary folder can be cleaned up even
  // if one fails.
  fs::permissions(doc.parent_path(), fs::perms::owner_all);
  EXPECT_NE(logged.find("[KR::knowledge WARN] failed to remove archived source "), std::string::npos) << logged;
  EXPECT_NE(logged.find("Permission denied (os error 13)"), std::string::npos) << logged;
}

}  // namespace
}  // namespace kstore_test
