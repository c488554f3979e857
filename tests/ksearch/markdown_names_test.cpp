// Markdown names that repeat: every document and base keeps a file or folder
// of its own, the manifest says which, and the names do not depend on the
// order of the export.
#include <string>

#include <gtest/gtest.h>

#include "ksearch/export_fixture.h"

namespace ksearch_test {
namespace {

class MarkdownNames : public ExportTest {
 protected:
  void created_at(const std::string& document_id, int64_t at) {
    db_.exec("UPDATE knowledge_documents SET created_at = ?2 WHERE id = ?1", document_id, at);
  }

  /// The Markdown file of every document, as the manifest records it.
  std::map<std::string, std::string> files_by_document(const fs::path& folder) {
    json manifest = jsonx::parse(read(folder / "manifest.json")).value();
    std::map<std::string, std::string> files;
    for (const auto& base : manifest["markdown"]) {
      for (const auto& document : base["documents"]) files[document["documentId"]] = document["file"];
    }
    return files;
  }

  static std::string short_id(const std::string& id) { return id.substr(4, 8); }
};

TEST_F(MarkdownNames, DocumentsThatShareATitleKeepAFileEach) {
  // "Notes" is taken already (created at 7); two later documents read alike.
  std::string second = add_document(Doc{.base = "kb_r", .title = "Notes", .updated_at = 60});
  add_chunk(second, {.content = "second notes"});
  created_at(second, 100);
  std::string third = add_document(Doc{.base = "kb_r", .title = "notes", .updated_at = 70});
  add_chunk(third, {.content = "lower-case notes"});
  created_at(third, 200);

  json input = request("base", {"markdown"});
  input["baseId"] = "kb_r";
  auto result = run(input);
  ASSERT_TRUE(result.ok()) << result.error();
  const fs::path folder = exports_dir() / "Veltrin-knowledge-1700000000000";
  const std::string documents = "markdown/bases/Research/documents/";

  // The oldest keeps the plain name; the others take a part of their id.
  const std::map<std::string, std::string> expected = {
      {archived_, documents + "Report_ Q3_.md"},
      {external_, documents + "Notes.md"},
      {missing_, documents + "Ghost.md"},
      {second, documents + "Notes (" + short_id(second) + ").md"},
      {third, documents + "notes (" + short_id(third) + ").md"},
  };
  EXPECT_EQ(files_by_document(folder), expected);
  EXPECT_EQ(read(folder / (documents + "Notes.md")), "# Notes\n\n## Chunk 1\n\ngamma\n\n");
  EXPECT_EQ(read(folder / expected.at(second)), "# Notes\n\n## Chunk 1\n\nsecond notes\n\n");
  EXPECT_EQ(read(folder / expected.at(third)), "# notes\n\n## Chunk 1\n\nlower-case notes\n\n");
  // As many files as the base's README counts.
  size_t written = 0;
  for (const auto& entry : fs::directory_iterator(folder / documents)) written += entry.is_regular_file();
  EXPECT_EQ(written, 5u);
  EXPECT_NE(read(folder / "markdown/bases/Research/README.md").find("- Documents: 5\n"), std::string::npos);

  // Another export, in another order and scope, names them alike.
  json selection = request("selection", {"markdown"});
  selection["documentIds"] = {third, second, external_};
  ASSERT_TRUE(run(selection).ok());
  auto again = files_by_document(exports_dir() / "Veltrin-knowledge-1700000000000-2");
  EXPECT_EQ(again.at(second), expected.at(second));
  EXPECT_EQ(again.at(third), expected.at(third));
  EXPECT_EQ(again.at(external_), expected.at(external_));
}

TEST_F(MarkdownNames, BasesThatShareANameKeepAFolderEach) {
  add_base("Research", 90, "kb_twin");
  std::string twin_doc = add_document(Doc{.base = "kb_twin", .title = "Report: Q3?"});
  add_chunk(twin_doc, {.content = "the twin's report"});

  auto result = run(request("all", {"markdown"}));
  ASSERT_TRUE(result.ok()) << result.error();
  const fs::path folder = exports_dir() / "Veltrin-knowledge-1700000000000";
  json manifest = jsonx::parse(read(folder / "manifest.json")).value();
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"format", "formatVersion", "app", "export", "summary", "bases",
                                                         "warnings", "markdown"}));
  std::map<std::string, std::string> folders;
  for (const auto& base : manifest["markdown"]) folders[base["baseId"]] = base["folder"];
  // Both were created at the same time: the id decides, "kb_r" < "kb_twin".
  EXPECT_EQ(folders.at("kb_r"), "markdown/bases/Research");
  EXPECT_EQ(folders.at("kb_twin"), "markdown/bases/Research (twin)");
  EXPECT_EQ(read(folder / "markdown/bases/Research (twin)/documents/Report_ Q3_.md"),
            "# Report: Q3?\n\n## Chunk 1\n\nthe twin's report\n\n");
  EXPECT_NE(read(folder / "markdown/bases/Research/documents/Report_ Q3_.md").find("alpha text"), std::string::npos);

  // Without Markdown there is nothing to map.
  ASSERT_TRUE(run(request("all", {"jsonl"})).ok());
  json plain = jsonx::parse(read(exports_dir() / "Veltrin-knowledge-1700000000000-2" / "manifest.json")).value();
  EXPECT_FALSE(plain.contains("markdown"));
}

}  // namespace
}  // namespace ksearch_test
