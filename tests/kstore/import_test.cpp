/*
 * Runs the document import command as the page would, with the file dialog scripted, and checks
 * what it leaves behind. An import is judged in four places: the JSON answer, the database rows
 * with their full-text index, the copy under the knowledge folder, and the event sent to the page.
 * Successful imports come first, then texts that yield no chunks, a closed dialog, refused files
 * and a base that does not exist. The expected failures show the order of the steps: the file is
 * checked and read, then archived, and only then inserted.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "knowledge/archive.h"
#include "knowledge/chunker.h"
#include "knowledge/document_import.h"
#include "knowledge/extract_budget.h"
#include "kstore/kstore_support.h"
#include "kstore/store_fixture.h"
#include "support/pdf_pages.h"

namespace kstore_test {
namespace {

class Import : public StoreCommands {
 protected:
  // The dialog's answer has to be scripted before the call, because the command takes no path,
  // only the base id. No value for `chosen` scripts an empty selection, which stands for a closed
  // dialog.
  Result<json> import_into(const std::string& base_id, const std::optional<fs::path>& chosen) {
    shell_->script_files(chosen ? std::vector<std::string>{chosen->string()} : std::vector<std::string>{});
    return call("import_knowledge_document", {{"knowledgeBaseId", base_id}});
  }
  // Counts matching index rows, one per chunk, so a word repeated inside one chunk still counts
  // once.
  int64_t matches(const std::string& word) {
    return count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?1", word);
  }
  fs::path knowledge_root() const { return db_.dir() / "knowledge"; }
  fs::path over_cap_file() {
    fs::path file = files_.write("huge.txt", "x");
    // One byte past the cap is the smallest size that must be refused. Growing a one-byte file
    // avoids writing the whole length.
    fs::resize_file(file, knowledge::import_doc::kMaxImportFileBytes + 1);
    return file;
  }
  TempDir files_;
};

// Two headed sections that split into two chunks: "okapi" occurs only in the first and "fungi"
// only in the second, so each word finds exactly one row.
const std::string kGuide =
    "# Field guide\n\nThe okapi lives in the rainforest.\n\n## Diet\n\nLeaves, fruit and fungi.\n";

TEST_F(Import, AFileBecomesADocumentWithSearchableChunksAndAnArchiveCopy) {
  fs::path file = files_.write("Field Guide.md", kGuide);
  // An empty base id falls back to kb_default, as the answer and the archive path below show.
  auto imported = import_into("", file);
  ASSERT_TRUE(imported.ok()) << imported.error();
  const std::string id = (*imported)["id"];
  const std::string stored_path = (*imported)["filePath"];
  // The expected texts come from the chunker itself, so what is tested is that its output is
  // stored unchanged. The fixed count of 2 keeps the loop below from passing on an empty list.
  const auto expected_chunks = knowledge::import_doc::chunk_text(kGuide);
  ASSERT_EQ(expected_chunks.size(), 2u);
  // Compared as text, so key order and the explicit null count too. The id and path are generated
  // for each import and are therefore taken from the answer; the path is checked on its own below.
  EXPECT_EQ(jsonx::dump(*imported),
            R"({"id":")" + id + R"(","knowledgeBaseId":"kb_default","title":"Field Guide",)"
            R"("fileName":"Field Guide.md","filePath":")" + stored_path + R"(","sourceUrl":"","fileType":"md",)"
            R"("status":"ready","error":"","chunkCount":2,"retrievalEnabled":true,)"
            R"("createdAt":1700000000000,"updatedAt":1700000000000,"cut":null})");

  fs::path archived = knowledge_root() / "sources" / "kb_default" / knowledge::import_doc::slug(id) / "Field Guide.md";
  EXPECT_EQ(stored_path, archived.string());
  std::ifstream in(archived);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kGuide);
  EXPECT_TRUE(fs::is_directory(knowledge_root() / "exports"));

  // Every chunk row as the import writes it, in order.
  for (size_t i = 0; i < expected_chunks.size(); ++i) {
    // All columns are tested in the WHERE clause, so one wrong value turns the count from 1 to 0.
    EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = ?1 AND chunk_index = " +
                        std::to_string(i) +
                        " AND title = 'Field Guide' AND content = original_content AND page_number IS NULL AND "
                        "enabled = 1 AND created_at = 1700000000000 AND updated_at = created_at AND source = '" +
                        stored_path + "'",
                    id),
              1)
        << i;
    // Compared apart from the other columns so that a mismatch prints both texts.
    EXPECT_EQ(db_.text("SELECT content FROM knowledge_chunks WHERE document_id = ?1 AND chunk_index = " +
                           std::to_string(i),
                       id),
              expected_chunks[i]);
  }
  EXPECT_EQ(matches("okapi"), 1);
  EXPECT_EQ(matches("fungi"), 1);
  EXPECT_EQ(count("SELECT updated_at FROM knowledge_bases WHERE id = 'kb_default'"), kNow);
  // The page hears that a file was chosen, so "importing" shows from then on.
  auto started = shell_->events_named(knowledge::kImportStartedEvent);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].payload, (json{{"knowledgeBaseId", "kb_default"}, {"fileName", "Field Guide.md"}}));
}

TEST_F(Import, APdfCutAtItsPageCapSaysSoInTheAnswerAndTheList) {
  // One page past what a reading takes: the last page is left out, and the
  // document says so rather than passing for whole.
  const std::string pdf = support::shared_content_pdf(file_extract::kMaxPdfPages + 1,
                                                      support::text_content_stream("Okapi field manual", 1));
  auto imported = import_into("kb_default", files_.write("Manual.pdf", pdf));
  ASSERT_TRUE(imported.ok()) << imported.error();
  // Written as literals on purpose: the PDF is built with kMaxPdfPages + 1 pages, so this also
  // pins the cap at 5000. Changing the constant means changing both numbers.
  const json cut = {{"reason", "pages"}, {"pagesRead", 5000}, {"pageCount", 5001}};
  // A cut document still counts as ready, with no error; only `cut` tells it from a complete one.
  EXPECT_EQ((*imported)["status"], "ready");
  EXPECT_EQ((*imported)["error"], "");
  EXPECT_EQ((*imported)["cut"], cut);
  // Listing is a separate call, so the cut has to outlive the import's own answer.
  auto listed = call("list_knowledge_documents", {{"knowledgeBaseId", "kb_default"}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["cut"], cut);
  // The pages share one content stream, so every chunk must contain the word, however many chunks
  // there are.
  EXPECT_EQ(matches("okapi"), (*imported)["chunkCount"].get<int64_t>());
}

TEST_F(Import, ALongFileKeepsEveryChunkInOrderAndSearchable) {
  // Enough sections for several multi-row inserts and a partial last one.
  std::string text;
  // Each section gets a marker of its own, and the 1500 filler characters keep sections from being
  // merged into a few chunks.
  for (int s = 0; s < 150; ++s) {
    text += "## Part " + std::to_string(s) + "\n\nmarker" + std::to_string(s) + " " + std::string(1500, 'x') + "\n\n";
  }
  const auto expected = knowledge::import_doc::chunk_text(text);
  // Guards on the test data: more than two full groups of 64 rows, and a remainder. 150 chunks,
  // for example, would make 64 + 64 + 22. If the group size changes, these numbers must follow.
  ASSERT_GT(expected.size(), 128u);
  ASSERT_NE(expected.size() % 64, 0u);

  auto imported = import_into("", files_.write("long.md", text));
  ASSERT_TRUE(imported.ok()) << imported.error();
  const std::string id = (*imported)["id"];
  EXPECT_EQ((*imported)["chunkCount"], expected.size());
  // Ordered by rowid, not chunk_index, so the order of insertion is checked as well as the
  // numbering.
  auto stored = db_.state().db.lock().value()->query_all(
      "SELECT chunk_index, content, original_content FROM knowledge_chunks WHERE document_id = ?1 ORDER BY rowid",
      [](const sqlite::Statement& row) {
        return std::tuple(row.column_int(0), row.column_text(1), row.column_text(2));
      },
      id);
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(std::get<0>((*stored)[i]), static_cast<int64_t>(i));
    EXPECT_EQ(std::get<1>((*stored)[i]), expected[i]) << i;
    EXPECT_EQ(std::get<2>((*stored)[i]), expected[i]) << i;
  }
  // First, middle and last groups. None of these markers is the beginning of another one (there is
  // no marker640), so 1 is the right count even if the index matched parts of words.
  for (const char* word : {"marker0", "marker64", "marker149"}) EXPECT_EQ(matches(word), 1) << word;
  // Ids must stay distinct across the separate inserts, not just within one.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM knowledge_chunks WHERE document_id = ?1", id),
            static_cast<int64_t>(expected.size()));
}

TEST_F(Import, DerivedNamesAndTypes) {
  struct Case {
    std::string name;
    std::string title;
    std::string file_type;
    std::string archived_as;
  };
  // The title drops only the last extension, and the type is that extension in lower case. A name
  // like ".env" has no extension, so it is all title and its type is empty. The archived name
  // loses the leading dot and outer spaces but keeps the inner space, while fileName stays exactly
  // as chosen.
  const Case cases[] = {
      {"Report.PDF", "Report", "pdf", "Report.PDF"},
      {"archive.tar.gz", "archive.tar", "gz", "archive.tar.gz"},
      {".env", ".env", "", "env"},
      {" spaced .txt", "spaced", "txt", "spaced .txt"},
  };
  for (const auto& c : cases) {
    // Only the PDF case needs real content, so it borrows a fixture; the others, "gz" included,
    // hold plain text.
    fs::path file = c.file_type == "pdf" ? fixture("two_pages.pdf") : files_.write(c.name, "KEY=value\n");
    if (c.file_type == "pdf") {
      // Copied under the case's name because title, type and fileName all derive from the chosen
      // path.
      fs::copy_file(file, files_.path() / c.name);
      file = files_.path() / c.name;
    }
    auto imported = import_into("kb_default", file);
    ASSERT_TRUE(imported.ok()) << c.name << ": " << imported.error();
    EXPECT_EQ((*imported)["title"], c.title) << c.name;
    EXPECT_EQ((*imported)["fileType"], c.file_type) << c.name;
    EXPECT_EQ((*imported)["fileName"], c.name) << c.name;
    EXPECT_EQ(fs::path(std::string((*imported)["filePath"])).filename(), c.archived_as) << c.name;
  }
  EXPECT_EQ(matches("quarterly"), 1);  // the PDF's text went through the built-in extractor
}

TEST_F(Import, AnOfficeDocumentIsSearchableByItsText) {
  // A package with just this one entry is enough for the text to be extracted.
  fs::path file = files_.write_zip("Minutes.docx", {{"word/document.xml", "<w:p><w:t>capybara meeting</w:t></w:p>"}});
  auto imported = import_into("kb_default", file);
  ASSERT_TRUE(imported.ok()) << imported.error();
  EXPECT_EQ((*imported)["chunkCount"], 1);
  EXPECT_EQ(matches("capybara"), 1);
}

TEST_F(Import, WithoutSearchableTextTheDocumentIsStoredEmpty) {
  // Set before importing, since the stored error message is worded in the current language.
  db_.set_language("zh-CN");
  // Two ways to end up without chunks: no text at all, and an outline of bare numbered headings
  // with nothing beneath them. Both are successful imports with status "empty", retrieval off and
  // the archive copy kept.
  for (const std::string& content : {std::string(), std::string("1. One\n2. Two\n3. Three\n")}) {
    auto imported = import_into("kb_default", files_.write("outline.txt", content));
    ASSERT_TRUE(imported.ok()) << imported.error();
    EXPECT_EQ((*imported)["status"], "empty");
    EXPECT_EQ((*imported)["error"], "没有抽取到可检索文本。");
    EXPECT_EQ((*imported)["chunkCount"], 0);
    EXPECT_EQ((*imported)["retrievalEnabled"], false);
    EXPECT_TRUE(fs::exists(std::string((*imported)["filePath"])));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks"), 0);
  // The base's time moves even though no chunk was added.
  EXPECT_EQ(count("SELECT updated_at FROM knowledge_bases WHERE id = 'kb_default'"), kNow);
}

TEST_F(Import, ClosingTheDialogWritesNothing) {
  auto answer = import_into("kb_default", std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // A closed dialog is a success with a null answer, not an error, so callers must check for null
  // before reading fields.
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(fs::exists(knowledge_root()));
  EXPECT_TRUE(shell_->events_named(knowledge::kImportStartedEvent).empty());
  ASSERT_EQ(shell_->dialog_requests().size(), 1u);
  const FileDialogRequest request = shell_->dialog_requests().front();
  EXPECT_EQ(request.title, "");
  EXPECT_TRUE(request.filters.empty());
  EXPECT_FALSE(request.multiple);
}

TEST_F(Import, FailuresBeforeTheArchiveLeaveNoTrace) {
  struct Case {
    const char* name;
    fs::path chosen;
    std::string error;
  };
  // The bad text has \xE9 followed by a space; in UTF-8 that byte must be followed by continuation
  // bytes, so decoding fails. The relative path gets a message of its own, not the one for a
  // missing file.
  const Case cases[] = {
      {"a folder", files_.path(), "Please choose a file."},
      {"a missing file", files_.path() / "gone.txt", "Please choose a file."},
      {"unreadable text", files_.write("legacy.txt", "caf\xE9 au lait, encoded the old way"),
       "Failed to read text file: stream did not contain valid UTF-8"},
      {"a relative choice", fs::path("relative.txt"), "Could not read the selected file path."},
      // Refused by its size alone: the file is sparse and never read.
      {"a file over the cap", over_cap_file(),
       "File is too large: " + (files_.path() / "huge.txt").string() + ". A single file cannot exceed 256 MB."},
  };
  for (const auto& c : cases) {
    auto answer = import_into("kb_default", c.chosen);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_EQ(answer.error(), c.error) << c.name;
  }
  // Checked once after the loop, so a folder created by any of the cases would show here.
  EXPECT_FALSE(fs::exists(knowledge_root()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents"), 0);
}

TEST_F(Import, AnUnknownBaseFailsAtTheInsertAndKeepsOnlyTheCopy) {
  fs::path file = files_.write("note.txt", "a note about lemurs");
  // The padded id is trimmed, as the folder name below shows. The base is not looked up
  // beforehand: the foreign key rejects it, after the copy was already made.
  auto answer = import_into("  kb_missing ", file);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(matches("lemurs"), 0);
  EXPECT_TRUE(fs::is_directory(knowledge_root() / "sources" / "kb_missing"));
}

TEST_F(Import, TheSameFileTwiceGivesTwoDocuments) {
  fs::path file = files_.write("twice.txt", "aardvark");
  auto first = import_into("kb_default", file);
  auto second = import_into("kb_default", file);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE((*first)["id"], (*second)["id"]);
  // The archive folder is named after the document id, so the second copy cannot overwrite the
  // first even though name and content are the same.
  EXPECT_NE((*first)["filePath"], (*second)["filePath"]);
  EXPECT_EQ(matches("aardvark"), 2);
}

}  // namespace
}  // namespace kstore_test
