// The import writer: documents stored in pieces, several imports at once,
// and a failure that must take back exactly its own document.
#include "knowledge/import_writer.h"

#include <gtest/gtest.h>

#include <future>
#include <tuple>
#include <string>
#include <vector>

#include "db/database.h"
#include "kstore/kstore_support.h"
#include "platform/clock.h"
#include "platform/sqlite.h"

namespace kstore_test {
namespace {

using knowledge::import_doc::DocumentRow;
using knowledge::import_doc::store_document;

class ImportWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_database(file());
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = opened.take_value();
    exec("INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb_1', 'K', 1, 1)");
  }

  fs::path file() const { return dir_.path() / "veltrin.db"; }

  void exec(const std::string& sql) {
    auto done = db_.exec_batch(sql);
    ASSERT_TRUE(done.ok()) << done.error() << "\n" << sql;
  }
  int64_t count(const std::string& sql, const std::string& param = {}) {
    auto n = param.empty() ? db_.query_int(sql) : db_.query_int(sql, param);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.value_or(-1);
  }
  std::string text(const std::string& sql, const std::string& param) {
    auto row = db_.query_row(sql, [](const sqlite::Statement& r) { return r.column_text(0); }, param);
    return row.value_or("<none>");
  }

  static DocumentRow row(const std::string& id, const std::string& base = "kb_1") {
    return DocumentRow{id, base, "Title " + id, id + ".md", "/archive/" + id + ".md", "md", "ready", ""};
  }
  static std::vector<std::string> chunks(const std::string& tag, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(tag + " chunk number " + std::to_string(i) + " 合同条款");
    return out;
  }

  /// Every stored chunk of `id` in chunk order holds the expected text at
  /// its index, with the document's time.
  void expect_stored(const std::string& id, const std::vector<std::string>& expected) {
    auto stored = db_.query_all(
        "SELECT c.chunk_index, c.content, c.created_at = d.created_at AND c.updated_at = d.created_at "
        "FROM knowledge_chunks c JOIN knowledge_documents d ON d.id = c.document_id WHERE c.document_id = ?1 "
        "ORDER BY c.chunk_index",
        [](const sqlite::Statement& r) { return std::tuple(r.column_int(0), r.column_text(1), r.column_int(2)); }, id);
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_EQ(stored->size(), expected.size()) << id;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(std::get<0>((*stored)[i]), static_cast<int64_t>(i));
      EXPECT_EQ(std::get<1>((*stored)[i]), expected[i]);
      EXPECT_EQ(std::get<2>((*stored)[i]), 1) << "chunk " << i << " of " << id << " has another time";
    }
    EXPECT_EQ(text("SELECT status FROM knowledge_documents WHERE id = ?1", id), "ready");
  }

  TempDir dir_;
  sqlite::Connection db_;
};

TEST_F(ImportWriter, ADocumentLargerThanOneTransactionIsStoredWholeAndInOrder) {
  // Each piece holds one chunk here, so every chunk is its own transaction.
  const auto texts = chunks("big", 25);
  const DocumentRow document = row("doc_big");
  int64_t tick = 1000;
  util::set_clock_for_testing([&] { return tick++; });
  auto stored = store_document(file(), document, texts, 40);
  util::set_clock_for_testing({});
  ASSERT_TRUE(stored.ok()) << stored.error();
  expect_stored("doc_big", texts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE status = 'importing'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_bases WHERE id = 'kb_1' AND updated_at = "
                  "(SELECT created_at FROM knowledge_documents WHERE id = 'doc_big')"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'big'"), 25);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ImportWriter, ImportsAtOnceEachGetTheirOwnAnswer) {
  // A chunk the database refuses fails its document at its last piece,
  // after the earlier pieces were committed; documents written at the same
  // time, possibly in the same transactions, are not affected.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON knowledge_chunks WHEN new.content = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  std::vector<std::string> doomed = chunks("doomed", 12);
  doomed.push_back("boom");
  const DocumentRow doomed_row = row("doc_doomed");
  const DocumentRow lost_base = row("doc_lost", "kb_missing");
  std::vector<DocumentRow> good_rows;
  std::vector<std::vector<std::string>> good_texts;
  for (int d = 0; d < 4; ++d) {
    good_rows.push_back(row("doc_good" + std::to_string(d)));
    good_texts.push_back(chunks("good" + std::to_string(d), 10 + d));
  }
  const auto lost_texts = chunks("lost", 3);

  std::vector<std::future<Status>> running;
  running.push_back(std::async(std::launch::async, [&] { return store_document(file(), doomed_row, doomed, 60); }));
  running.push_back(std::async(std::launch::async, [&] { return store_document(file(), lost_base, lost_texts); }));
  for (size_t d = 0; d < good_rows.size(); ++d) {
    running.push_back(std::async(std::launch::async, [&, d] {
      return store_document(file(), good_rows[d], good_texts[d], d % 2 ? 60 : 4096);
    }));
  }
  auto doomed_answer = running[0].get();
  ASSERT_FALSE(doomed_answer.ok());
  EXPECT_NE(doomed_answer.error().find("boom refused"), std::string::npos) << doomed_answer.error();
  auto lost_answer = running[1].get();
  ASSERT_FALSE(lost_answer.ok());
  EXPECT_NE(lost_answer.error().find("FOREIGN KEY"), std::string::npos) << lost_answer.error();
  for (size_t d = 0; d < good_rows.size(); ++d) {
    auto answer = running[2 + d].get();
    ASSERT_TRUE(answer.ok()) << answer.error();
    expect_stored(good_rows[d].id, good_texts[d]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE id IN ('doc_doomed', 'doc_lost')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id IN ('doc_doomed', 'doc_lost')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'doomed'"), 0);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ImportWriter, ADocumentWithoutChunksIsStoredWithItsStatus) {
  DocumentRow document = row("doc_empty");
  document.status = "empty";
  document.error = "No searchable text was extracted.";
  auto stored = store_document(file(), document, {});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(text("SELECT status || '|' || error FROM knowledge_documents WHERE id = ?1", "doc_empty"),
            "empty|No searchable text was extracted.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks"), 0);
}

}  // namespace
}  // namespace kstore_test
