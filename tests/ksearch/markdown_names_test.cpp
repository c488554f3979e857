// Markdown names that repeat: every document and base keeps a file or folder
// of its own, and the names do not depend on the order of the export.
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

  /// Every file below `inner` of the export folder, relative to the export
  /// folder, with its text.
  std::map<std::string, std::string> files_below(const fs::path& folder, const std::string& inner) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder / inner)) {
      if (entry.is_regular_file()) files[fs::relative(entry.path(), folder).string()] = read(entry.path());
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
  const auto written = files_below(folder, documents);
  std::vector<std::string> names;
  for (const auto& [path, text] : written) names.push_back(path);
  const std::string second_file = documents + "Notes (" + short_id(second) + ").md";
  const std::string third_file = documents + "notes (" + short_id(third) + ").md";
  EXPECT_EQ(names, (std::vector<std::string>{documents + "Ghost.md", second_file, documents + "Notes.md",
                                             documents + "Report_ Q3_.md", third_file}));
  EXPECT_EQ(written.at(documents + "Notes.md"), "# Notes\n\n## Chunk 1\n\ngamma\n\n");
  EXPECT_EQ(written.at(second_file), "# Notes\n\n## Chunk 1\n\nsecond notes\n\n");
  EXPECT_EQ(written.at(third_file), "# notes\n\n## Chunk 1\n\nlower-case notes\n\n");
  EXPECT_NE(read(folder / "markdown/bases/Research/README.md").find("- Documents: 5\n"), std::string::npos);

  // Another export, in another order and scope, names them alike.
  json selection = request("selection", {"markdown"});
  selection["documentIds"] = {third, second, external_};
  ASSERT_TRUE(run(selection).ok());
  const auto again = files_below(exports_dir() / "Veltrin-knowledge-1700000000000-2", documents);
  EXPECT_EQ(again, (std::map<std::string, std::string>{{documents + "Notes.md", written.at(documents + "Notes.md")},
                                                       {second_file, written.at(second_file)},
                                                       {third_file, written.at(third_file)}}));
}

TEST_F(MarkdownNames, BasesThatShareANameKeepAFolderEach) {
  add_base("Research", 90, "kb_twin");
  std::string twin_doc = add_document(Doc{.base = "kb_twin", .title = "Report: Q3?"});
  add_chunk(twin_doc, {.content = "the twin's report"});

  auto result = run(request("all", {"markdown"}));
  ASSERT_TRUE(result.ok()) << result.error();
  const fs::path folder = exports_dir() / "Veltrin-knowledge-1700000000000";
  json manifest = jsonx::parse(read(folder / "manifest.json")).value();
  // The manifest records what the export holds, not where the Markdown went.
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"format", "formatVersion", "app", "export", "summary", "bases",
                                                         "warnings"}));
  // Both were created at the same time: the id decides, "kb_r" < "kb_twin".
  EXPECT_EQ(read(folder / "markdown/bases/Research (twin)/documents/Report_ Q3_.md"),
            "# Report: Q3?\n\n## Chunk 1\n\nthe twin's report\n\n");
  EXPECT_NE(read(folder / "markdown/bases/Research/documents/Report_ Q3_.md").find("alpha text"), std::string::npos);
}

}  // namespace
}  // namespace ksearch_test
