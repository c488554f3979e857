/*
 * Tests the commands that list, delete and copy out stored documents, calling them by name with
 * JSON arguments as a client would. The fixture puts rows in a database and files in an archive
 * folder, and the tests look at both the answer and what is left in the tables and on disk. The
 * folder dialog is scripted through `shell_`, which also records each request, so a test can tell
 * whether a dialog was shown. Error texts are compared word for word, so rewording one breaks a
 * test here.
 */
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "knowledge/document_commands.h"
#include "kstore/kstore_support.h"
#include "kstore/store_fixture.h"

namespace kstore_test {
namespace {

// Adds nothing to the fixture but gives these tests a suite of their own.
class DocumentCommands : public StoreCommands {};

TEST_F(DocumentCommands, ListsTheDocumentsOfOneBaseNewestFirst) {
  std::string base = add_base("Other", 1);
  std::string old_doc = add_document("kb_default", "", 10);
  std::string new_doc = add_document("kb_default", "", 20);
  add_chunks(new_doc, "kb_default", 2);
  // The highest time of all, but in another base: it would come first in the list below if the
  // base were not filtered.
  add_document(base, "", 30);

  // An empty or blank id stands for "kb_default".
  for (const char* blank : {"", "  "}) {
    auto listed = call("list_knowledge_documents", {{"knowledgeBaseId", blank}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 2u) << "'" << blank << "'";
    EXPECT_EQ((*listed)[0]["id"], new_doc);
    EXPECT_EQ((*listed)[0]["chunkCount"], 2);
    // True for the document with chunks and false for the one without, although neither was given
    // a setting here.
    EXPECT_EQ((*listed)[0]["retrievalEnabled"], true);
    EXPECT_EQ((*listed)[1]["id"], old_doc);
    EXPECT_EQ((*listed)[1]["retrievalEnabled"], false);
  }
  // The spaces around the id must be trimmed before the lookup.
  auto other = call("list_knowledge_documents", {{"knowledgeBaseId", " " + base + " "}});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ(other->size(), 1u);
  // An unknown base is no error and answers with an empty array.
  auto unknown = call("list_knowledge_documents", {{"knowledgeBaseId", "kb_nobody"}});
  ASSERT_TRUE(unknown.ok()) << unknown.error();
  EXPECT_EQ(*unknown, json::array());
}

TEST_F(DocumentCommands, DeleteRemovesRowsChunksAndTheArchiveFolderOnce) {
  fs::path archived = add_archive_file("kb_default", "doc_x", "report.pdf");
  // A second folder in the same base, to show that the delete takes only the document's own.
  fs::path neighbour = add_archive_file("kb_default", "doc_y", "other.pdf");
  std::string id = add_document("kb_default", archived.string());
  // The rare word lets the test ask the full-text index directly whether any of these chunks is
  // still found.
  add_chunks(id, "kb_default", 3, "walrus");
  // A marker value: deleting a document must leave the time of its base alone, and a fresh time
  // stamp would differ from 77.
  db_.exec("UPDATE knowledge_bases SET updated_at = 77 WHERE id = 'kb_default'");

  auto first = call("delete_knowledge_document", {{"id", id}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = ?1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'walrus'"), 0);
  EXPECT_FALSE(fs::exists(archived.parent_path()));
  EXPECT_TRUE(fs::exists(neighbour));
  EXPECT_EQ(count("SELECT updated_at FROM knowledge_bases WHERE id = 'kb_default'"), 77);

  // The row is gone by now, so a repeated delete reports an error instead of passing silently.
  auto second = call("delete_knowledge_document", {{"id", id}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Could not find the document to delete.");
}

TEST_F(DocumentCommands, DeleteGoesOnWithoutAnArchivePath) {
  // A typed item keeps its source text where imports keep the path.
  std::string id = add_document("kb_default", "typed by hand");
  // The text names no archived file, and the delete must still succeed and remove the row.
  auto deleted = call("delete_knowledge_document", {{"id", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE id = ?1", id), 0);
}

class CopyDocument : public StoreCommands {
 protected:
  Result<json> copy(const std::string& id) {
    return call("copy_knowledge_document_source_to_directory", {{"id", id}});
  }
  // Removed with the fixture. The refusal test uses it to hold a plain file that is offered as a
  // folder.
  TempDir target_;
};

TEST_F(CopyDocument, CopiesUnderTheFirstFreeName) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string copied_as;
  };
  // The number goes before the last extension only, so "archive.tar.gz" becomes "archive.tar
  // (1).gz". A leading dot starts no extension, so ".env" gets the number at its end. The second
  // row has (1) taken as well and must move on to (2).
  const Case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"README", {"README"}, "README (1)"},
      {".env", {".env"}, ".env (1)"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir folder;
    for (const auto& name : c.present) folder.write(name, "old");
    fs::path archived = add_archive_file("kb_default", "doc_" + std::to_string(++n), c.name);
    // Sets a mode by hand, so that the comparison below notices a copy that does not carry the
    // permissions over.
    fs::permissions(archived, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    shell_->script_folder(folder.path().string());
    auto copied = copy(add_document("kb_default", archived.string()));
    ASSERT_TRUE(copied.ok()) << c.name << ": " << copied.error();
    fs::path expected = folder.path() / c.copied_as;
    EXPECT_EQ(*copied, expected.string()) << c.name;
    std::ifstream in(expected);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "archived") << c.name;
    EXPECT_EQ(fs::status(expected).permissions(), fs::status(archived).permissions()) << c.name;
    // "old" has three bytes and the archived text eight, so an overwritten file would show in its
    // size.
    for (const auto& name : c.present) EXPECT_EQ(fs::file_size(folder.path() / name), 3u) << name;
  }
  ASSERT_FALSE(shell_->dialog_requests().empty());
  // The folder dialog is asked for with no title and no file filters.
  const FileDialogRequest request = shell_->dialog_requests().front();
  EXPECT_EQ(request.title, "");
  EXPECT_TRUE(request.filters.empty());
}

TEST_F(CopyDocument, CancelAndRefusals) {
  fs::path archived = add_archive_file("kb_default", "doc_1", "a.txt");
  std::string id = add_document("kb_default", archived.string());

  // Scripts a cancelled dialog, which counts as success with a null answer, not as an error.
  shell_->script_folder(std::nullopt);
  auto cancelled = copy(id);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_TRUE(cancelled->is_null());

  // The chosen path exists but is a file, so existence alone must not be enough.
  shell_->script_folder(target_.write("plain-file", "x").string());
  auto not_folder = copy(id);
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error(), "Please choose a valid folder.");

  // Taken before the three failing cases, so the last check can show that none of them opened a
  // dialog.
  const size_t dialogs = shell_->dialog_requests().size();
  std::string gone = add_document("kb_default", (db_.dir() / "knowledge/sources/kb/doc/deleted.pdf").string());
  // This path exists but is a folder, and it must get the same answer as a missing file.
  std::string folder_path = add_document("kb_default", archived.parent_path().string());
  for (const auto& doc : {gone, folder_path}) {
    auto answer = copy(doc);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "The stored document file no longer exists.");
  }
  auto unknown = copy("doc_unknown");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Query returned no rows");
  EXPECT_EQ(shell_->dialog_requests().size(), dialogs);  // no dialog for a file that is not there
}

TEST_F(CopyDocument, WhenEveryNameIsTakenTheLastResortNeverOverwrites) {
  TempDir folder;
  folder.write("notes.txt", "keep");
  // Together with "notes.txt" this takes 1000 names, every one tried before the fallback.
  for (int n = 1; n <= 999; ++n) folder.write("notes (" + std::to_string(n) + ").txt", "keep");
  // The fallback is built from the stem alone, so the extension is lost.
  EXPECT_EQ(knowledge::unique_copy_target(folder.path(), "notes.txt"), folder.path() / "notes copy");

  // With the fallback taken too, no name is left and the copy has to fail.
  folder.write("notes copy", "keep");
  fs::path archived = add_archive_file("kb_default", "doc_1", "notes.txt");
  shell_->script_folder(folder.path().string());
  auto copied = copy(add_document("kb_default", archived.string()));
  ASSERT_FALSE(copied.ok());
  // The system's own message for EEXIST, which is error 17 on Linux.
  EXPECT_EQ(copied.error(), "File exists (os error 17)");
  // Still the four bytes of "keep": the failed copy has not touched the file.
  EXPECT_EQ(fs::file_size(folder.path() / "notes copy"), 4u);
}

}  // namespace
}  // namespace kstore_test
