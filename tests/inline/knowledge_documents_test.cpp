/*
 * Checks two commands that start from a knowledge document id: one switches retrieval for all
 * chunks of the document, the other opens the folder that holds its stored file. The retrieval
 * tests arrange chunks by SQL, call the command, then compare the answered document with the chunk
 * rows. The opener tests use a recording opener, so they can check which folder was started and
 * that failures started none.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/recording_opener.h"
#include "inline/inline_fixture.h"

namespace inline_test {
namespace {

namespace fs = std::filesystem;

class RetrievalSwitch : public InlineCommands {
 protected:
  Result<json> set(const std::string& id, bool enabled) {
    return call("set_knowledge_document_retrieval_enabled", {{"id", id}, {"enabled", enabled}});
  }
  // Reads the rows directly, so the switch is proven in storage and not just in the answered
  // document.
  int64_t enabled_chunks(const std::string& id) {
    return db_.count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = ?1 AND enabled = 1", id);
  }
};

TEST_F(RetrievalSwitch, SwitchesEveryChunkAndAnswersTheDocument) {
  std::string id = add_document("/data/k/doc.pdf");
  // The flags start mixed (1, 0, 1), so switching off meets chunks in both states, and switching
  // on must also enable the one that began disabled.
  add_chunk(id, 1);
  add_chunk(id, 0);
  add_chunk(id, 1);

  auto off = set(id, false);
  ASSERT_TRUE(off.ok()) << off.error();
  // Comparing the whole text pins the field order too. chunkCount is 3 although all chunks are now
  // off, so disabled chunks count. updatedAt moves from 10 to kNow while createdAt stays at 10.
  EXPECT_EQ(jsonx::dump(*off),
            R"({"id":")" + id + R"(","knowledgeBaseId":"kb_default","title":"Title","fileName":"doc.pdf",)"
            R"("filePath":"/data/k/doc.pdf","sourceUrl":"","fileType":"pdf","status":"ready","error":"",)"
            R"("chunkCount":3,"retrievalEnabled":false,"createdAt":10,"updatedAt":1700000000000,"cut":null})");
  EXPECT_EQ(enabled_chunks(id), 0);
  // The writer stamped each chunk with 10, so a count of 3 means the chunk that was already off
  // was stamped again as well.
  EXPECT_EQ(db_.count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = ?1 AND updated_at = ?2", id, kNow),
            3);

  auto on = set(id, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_EQ((*on)["retrievalEnabled"], true);
  EXPECT_EQ(enabled_chunks(id), 3);
}

// Asking for true still answers false when there is nothing to retrieve. The call is no error, and
// the document's own stamp moves all the same.
TEST_F(RetrievalSwitch, ADocumentWithoutChunksNeverReadsAsRetrievable) {
  std::string id = add_document("/data/k/empty.txt");
  auto answer = set(id, true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["chunkCount"], 0);
  EXPECT_EQ((*answer)["retrievalEnabled"], false);
  EXPECT_EQ((*answer)["updatedAt"], kNow);
}

TEST_F(RetrievalSwitch, AnUnknownDocumentIsRefusedInTheUiLanguageAndNothingChanges) {
  std::string other = add_document("/data/k/doc.pdf");
  add_chunk(other, 1);
  // An id with a stray blank is a different id: ids are used as sent.
  auto english = set(" " + other, false);
  ASSERT_FALSE(english.ok());
  EXPECT_EQ(english.error(), "Could not find the document to delete.");
  db_.set_language("zh-CN");
  auto chinese = set("doc_missing", false);
  ASSERT_FALSE(chinese.ok());
  EXPECT_EQ(chinese.error(), "找不到要删除的文档");
  // The chunk flag and the old stamp of 10 together show that neither refusal left a partial write
  // behind.
  EXPECT_EQ(enabled_chunks(other), 1);
  EXPECT_EQ(db_.count("SELECT updated_at FROM knowledge_documents WHERE id = ?1", other), 10);
}

TEST_F(RetrievalSwitch, AWebPageWithoutItsOwnAddressTakesTheLeastChunkSource) {
  struct Case {
    const char* file_type;
    const char* stored_url;
    const char* source_url;
  };
  // Each document gets chunks with the sources x2, x1 and an empty one. The web page without an
  // address answers x1, the least that is not empty; the pdf gets no such fallback, and a stored
  // address wins over the chunks.
  const Case cases[] = {
      {"web", "", "x1"},
      {"pdf", "", ""},
      {"web", "https://own.example/", "https://own.example/"},
  };
  for (const auto& c : cases) {
    std::string id = add_document("", c.file_type, c.stored_url);
    add_chunk(id, 1, "x2");
    add_chunk(id, 1, "x1");
    add_chunk(id, 1, "");
    auto answer = set(id, true);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["sourceUrl"], c.source_url) << c.file_type << " " << c.stored_url;
  }
}

class OpenDocumentSource : public InlineCommands {
 protected:
  Result<json> open(const std::string& id) { return call("open_knowledge_document_source", {{"id", id}}); }
  RecordingOpener opener_;
};

TEST_F(OpenDocumentSource, ShowsTheFolderThatHoldsTheArchiveCopy) {
  fs::path file = db_.make_file("knowledge/sources/kb_default/doc_1/report.pdf");
  auto answer = open(add_document(file.string()));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The recorded start names the parent folder, here doc_1, and not report.pdf itself.
  EXPECT_EQ(opener_.calls(1), std::vector<std::string>{"1|" + file.parent_path().string()});
}

TEST_F(OpenDocumentSource, FailuresStartNothing) {
  std::string gone = add_document((db_.dir() / "knowledge/sources/kb/doc/deleted.pdf").string());
  std::string typed = add_document("manual entry");
  // A path whose file is gone and text that never was a path give the same message, as neither
  // names an existing file. An unknown id fails earlier, with the error of the row lookup.
  const std::pair<std::string, std::string> cases[] = {
      {gone, "The stored document file no longer exists."},
      {typed, "The stored document file no longer exists."},
      {"doc_unknown", "Query returned no rows"},
  };
  for (const auto& [id, error] : cases) {
    auto answer = open(id);
    ASSERT_FALSE(answer.ok()) << id;
    EXPECT_EQ(answer.error(), error);
  }
  // A known document after the failures is the only start on record.
  fs::path file = db_.make_file("later/doc.txt");
  ASSERT_TRUE(open(add_document(file.string())).ok());
  EXPECT_EQ(opener_.calls(1), std::vector<std::string>{"1|" + file.parent_path().string()});
}

TEST_F(OpenDocumentSource, AnOpenerThatCannotStartIsReported) {
  opener_.remove_program();
  // The file does exist, so the lookup and file checks pass and only the start of the program is
  // left to fail.
  fs::path file = db_.make_file("k/doc.pdf");
  auto answer = open(add_document(file.string()));
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
}

}  // namespace
}  // namespace inline_test
