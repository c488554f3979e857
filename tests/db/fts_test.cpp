// The full-text index over knowledge chunks follows every chunk change.
#include <gtest/gtest.h>

#include "db/schema.h"
#include "db_test_support.h"

namespace {

using dbtest::count;
using dbtest::exec;

class ChunkIndexTest : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    db_ = open();
    exec(db_, "INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) "
              "VALUES ('doc_1', 'kb_default', 'Handbook', 1, 1)");
  }

  void add_chunk(const char* id, const char* title, const char* content, const char* source) {
    auto added = db_.execute(
        "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, source, created_at, "
        "updated_at) VALUES (?1, 'doc_1', 'kb_default', ?2, ?3, ?4, 1, 1)",
        id, title, content, source);
    ASSERT_TRUE(added.ok()) << added.error();
  }

  /// Ids of the chunks a query matches, joined back through the rowid.
  std::vector<std::string> matches(const char* query) {
    auto ids = db_.query_all(
        "SELECT c.id FROM knowledge_chunks_fts f JOIN knowledge_chunks c ON c.rowid = f.rowid "
        "WHERE knowledge_chunks_fts MATCH ?1 ORDER BY c.id",
        [](const sqlite::Statement& row) { return row.column_text(0); }, query);
    EXPECT_TRUE(ids.ok()) << ids.error();
    return ids.value_or({});
  }

  sqlite::Connection db_;
};

using Ids = std::vector<std::string>;

TEST_F(ChunkIndexTest, InsertUpdateAndDeleteKeepMatchesInStep) {
  add_chunk("chunk_a", "Billing", "invoices are sent monthly", "handbook.md");
  add_chunk("chunk_b", "Travel", "book trains early", "travel.md");
  EXPECT_EQ(matches("invoices"), Ids{"chunk_a"});
  EXPECT_EQ(matches("title:travel"), Ids{"chunk_b"});
  EXPECT_EQ(matches("source:handbook"), Ids{"chunk_a"});

  exec(db_, "UPDATE knowledge_chunks SET content = 'receipts are archived yearly' WHERE id = 'chunk_a'");
  EXPECT_EQ(matches("invoices"), Ids{});
  EXPECT_EQ(matches("receipts"), Ids{"chunk_a"});

  // Any update re-indexes the row, even one that leaves the indexed columns alone.
  exec(db_, "UPDATE knowledge_chunks SET enabled = 0 WHERE id = 'chunk_a'");
  EXPECT_EQ(matches("receipts"), Ids{"chunk_a"});

  exec(db_, "DELETE FROM knowledge_chunks WHERE id = 'chunk_b'");
  EXPECT_EQ(matches("trains"), Ids{});
  // The index must stay consistent with its content table after all of that.
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ChunkIndexTest, DeletingTheDocumentDropsItsChunksFromTheIndex) {
  add_chunk("chunk_a", "Billing", "invoices are sent monthly", "handbook.md");
  exec(db_, "DELETE FROM knowledge_documents WHERE id = 'doc_1'");
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM knowledge_chunks"), 0);
  EXPECT_EQ(matches("invoices"), Ids{});
}

TEST_F(ChunkIndexTest, ChunksStoredBeforeTheIndexExistedAreIndexedWhenItIsCreated) {
  exec(db_, "DROP TRIGGER knowledge_chunks_fts_ai; DROP TRIGGER knowledge_chunks_fts_ad; "
            "DROP TRIGGER knowledge_chunks_fts_au; DROP TABLE knowledge_chunks_fts");
  add_chunk("chunk_old", "Old", "legacy words", "old.md");
  // An older stored version makes the next open run the knowledge batch again.
  exec(db_, "UPDATE app_settings SET value = '5' WHERE key = 'schema_version'");
  db_ = open();
  add_chunk("chunk_new", "New", "fresh words", "new.md");
  EXPECT_EQ(matches("words"), (Ids{"chunk_new", "chunk_old"}));
  // Changing the old chunk must not remove index entries that never existed.
  exec(db_, "UPDATE knowledge_chunks SET content = 'renewed text' WHERE id = 'chunk_old'");
  exec(db_, "DELETE FROM knowledge_chunks WHERE id = 'chunk_old'");
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
  EXPECT_EQ(matches("words"), Ids{"chunk_new"});
}

}  // namespace
