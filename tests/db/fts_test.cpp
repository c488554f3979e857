// The full-text index over knowledge chunks follows every chunk change.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "db/chunk_index.h"
#include "db/schema.h"
#include "db_test_support.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t found = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++found;
  return found;
}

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

  void add_chunk_on(const sqlite::Connection& connection, const char* id, const char* title, const char* content) {
    auto added = connection.execute(
        "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, source, created_at, "
        "updated_at) VALUES (?1, 'doc_1', 'kb_default', ?2, ?3, 'zh.md', 1, 1)",
        id, title, content);
    ASSERT_TRUE(added.ok()) << added.error();
  }

  /// Replaces the index with one of FTS5's default tokenizer, as an older
  /// version of the program made it.
  void make_old_index() {
    exec(db_, "DROP TABLE knowledge_chunks_fts; CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5(title, "
              "content, source, content=knowledge_chunks, content_rowid=rowid); "
              "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')");
  }

  /// Every chunk row with its rowid, as text.
  std::vector<std::string> rows() {
    auto all = db_.query_all(
        "SELECT rowid || '|' || id || '|' || title || '|' || content || '|' || original_content || '|' || source || "
        "'|' || enabled || '|' || updated_at FROM knowledge_chunks ORDER BY rowid",
        [](const sqlite::Statement& row) { return row.column_text(0); });
    EXPECT_TRUE(all.ok()) << all.error();
    return all.value_or({});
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

TEST_F(ChunkIndexTest, ChineseWordsInsideASentenceAreFound) {
  add_chunk("chunk_zh", "条款", "双方应当遵守合同条款。", "zh.md");
  add_chunk("chunk_en", "Packages", "apt installs packages", "apt.md");
  EXPECT_EQ(matches("合同"), Ids{"chunk_zh"});
  EXPECT_EQ(matches("installing"), Ids{"chunk_en"});
  EXPECT_EQ(matches("同条"), Ids{});
}

// An index built by an older version with FTS5's default tokenizer holds a
// Chinese clause as one token. Opening leaves it alone (the rebuild is a job
// that runs once the window is up); the rebuild replaces it once, whatever
// the stored version, and leaves every row and the version as they were.
TEST_F(ChunkIndexTest, AnOldIndexIsRebuiltOnceAndNothingElseChanges) {
  for (const char* version : {"14", "15", "5"}) {
    SCOPED_TRACE(version);
    db_ = open();
    exec(db_, "DELETE FROM knowledge_chunks");
    add_chunk("chunk_zh", "条款", "双方应当遵守合同条款。", "zh.md");
    add_chunk("chunk_en", "Packages", "apt installs packages", "apt.md");
    make_old_index();
    exec(db_, std::string("UPDATE app_settings SET value = '") + version + "' WHERE key = 'schema_version'");
    auto chunks_before = rows();

    db_ = open();
    ASSERT_EQ(matches("合同"), Ids{});  // the fault being mended; opening does not rebuild
    EXPECT_TRUE(db::chunk_index_needs_rebuild(db_).value_or(false));

    testing::internal::CaptureStderr();
    auto rebuilt = db::rebuild_chunk_index(db_);
    const std::string first_log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_TRUE(*rebuilt);
    EXPECT_EQ(occurrences(first_log, "rebuild chunk index"), 1u) << first_log;
    EXPECT_NE(first_log.find("(chunks=2)"), std::string::npos) << first_log;

    EXPECT_EQ(matches("合同"), Ids{"chunk_zh"});
    EXPECT_EQ(matches("installing"), Ids{"chunk_en"});
    exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
    EXPECT_EQ(rows(), chunks_before);
    const std::string expected_version = std::string(version) == "5" ? "14" : version;
    EXPECT_EQ(text(db_, "SELECT value FROM app_settings WHERE key = 'schema_version'"), expected_version);
    // Nothing of the rebuild's own is left in the schema.
    EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'knowledge_chunks_fts_next%' OR name "
                         "LIKE 'knowledge_chunks_fts_rebuild%' OR name LIKE 'knowledge_chunks_fts_replaced%'"),
              0);

    // The triggers write to the new index from the next change on.
    exec(db_, "UPDATE knowledge_chunks SET content = '违约责任' WHERE id = 'chunk_zh'");
    EXPECT_EQ(matches("违约"), Ids{"chunk_zh"});
    exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(db::rebuild_chunk_index(db_).value_or(true));
    EXPECT_FALSE(db::chunk_index_needs_rebuild(db_).value_or(true));
    const std::string second_log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(occurrences(second_log, "rebuild chunk index"), 0u) << second_log;
  }
}

// Another segmenter version may cut Chinese into other words than the
// questions are cut into, so its index is rebuilt; a tokenizer this program
// does not know belongs to someone else and stays.
TEST_F(ChunkIndexTest, OnlyIndexesOfOurOwnOlderTokenizersAreReplaced) {
  add_chunk("chunk_zh", "条款", "双方应当遵守合同条款。", "zh.md");
  const std::string current = std::string(db::schema::chunk_index_tokenizer());
  struct Case {
    std::string tokenize;
    bool replaced;
  };
  for (const Case& c : {Case{"porter veltrin_words icu1", true}, Case{"veltrin_words", true}, Case{"ascii", false},
                        Case{"porter unicode61", false}}) {
    SCOPED_TRACE(c.tokenize);
    exec(db_, "DROP TABLE knowledge_chunks_fts; CREATE VIRTUAL TABLE knowledge_chunks_fts USING fts5(title, content, "
              "source, content=knowledge_chunks, content_rowid=rowid, tokenize = '" + c.tokenize + "'); "
              "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')");
    const auto declared = text(db_, "SELECT sql FROM sqlite_master WHERE name = 'knowledge_chunks_fts'");
    db_ = open();
    auto rebuilt = db::rebuild_chunk_index(db_);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_EQ(*rebuilt, c.replaced);
    const auto now = text(db_, "SELECT sql FROM sqlite_master WHERE name = 'knowledge_chunks_fts'").value_or("");
    if (c.replaced) {
      EXPECT_NE(now.find(current), std::string::npos) << now;
      EXPECT_EQ(matches("合同"), Ids{"chunk_zh"});
    } else {
      EXPECT_EQ(now, declared);
    }
    exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
  }
}

// How the index buffers, pages and merges its writes is stored with it, so
// every connection writes the same way. The rebuild fills its index with
// merging off; an index left that way would gather pieces without end, each
// question reading them all.
TEST_F(ChunkIndexTest, TheIndexTakesTheWriteSettingsFromImportsAndRebuilds) {
  const auto settings = [&] {
    return text(db_, "SELECT group_concat(k || '=' || v, ' ') FROM (SELECT k, v FROM knowledge_chunks_fts_config "
                     "WHERE k IN ('hashsize', 'automerge', 'crisismerge', 'pgsz') ORDER BY k)")
        .value_or("");
  };
  const std::string wanted = "automerge=" + std::to_string(db::kChunkIndexAutomerge) +
                             " crisismerge=" + std::to_string(db::kChunkIndexCrisisMerge) +
                             " hashsize=" + std::to_string(db::kChunkIndexBufferBytes) +
                             " pgsz=" + std::to_string(db::kChunkIndexPageBytes);
  add_chunk("chunk_zh", "条款", "双方应当遵守合同条款。", "zh.md");

  // An index with FTS5's defaults, and one with other values stored.
  ASSERT_TRUE(db::use_chunk_index_settings(db_).ok());
  EXPECT_EQ(settings(), wanted);
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts, rank) VALUES ('automerge', 4)");
  ASSERT_TRUE(db::use_chunk_index_settings(db_).ok());
  EXPECT_EQ(settings(), wanted);

  make_old_index();
  db_ = open();
  auto rebuilt = db::rebuild_chunk_index(db_);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  ASSERT_TRUE(*rebuilt);
  EXPECT_EQ(settings(), wanted);
  EXPECT_EQ(matches("合同"), Ids{"chunk_zh"});
}

// The rebuild fills the new index a batch at a time while the program goes
// on writing chunks: rows already copied are followed by triggers, rows not
// yet reached are read as they are when their batch comes, and the old index
// answers until the swap. A fault in any of these shows as a word found in
// the wrong chunk, a deleted chunk still found, or a failed integrity check.
TEST_F(ChunkIndexTest, ChangesDuringTheRebuildAreAllInTheNewIndex) {
  for (int i = 0; i < 40; ++i) {
    add_chunk(("chunk_" + std::to_string(100 + i)).c_str(), "条款", ("合同第" + std::to_string(i) + "条").c_str(),
              "zh.md");
  }
  make_old_index();
  db_ = open();
  auto writer = open();  // the program's other connection
  int batches = 0;
  db::RebuildOptions options;
  options.batch_bytes = 200;  // a few rows per batch
  options.on_progress = [&](const db::RebuildProgress& progress) {
    if (progress.done == 0) return;
    ++batches;
    if (batches == 2) {
      // The old index still answers, in its own way.
      EXPECT_EQ(count(writer, "SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'zh'"), 40);
      exec(writer, "UPDATE knowledge_chunks SET content = '违约责任' WHERE id = 'chunk_100'");  // copied already
      exec(writer, "DELETE FROM knowledge_chunks WHERE id = 'chunk_101'");                      // copied already
      exec(writer, "UPDATE knowledge_chunks SET content = '保密义务' WHERE id = 'chunk_139'");  // not yet reached
      exec(writer, "DELETE FROM knowledge_chunks WHERE id = 'chunk_138'");                      // not yet reached
      add_chunk_on(writer, "chunk_new", "条款", "不可抗力");
    }
  };
  auto rebuilt = db::rebuild_chunk_index(db_, options);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_GT(batches, 3);
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
  EXPECT_EQ(matches("违约"), Ids{"chunk_100"});
  EXPECT_EQ(matches("保密"), Ids{"chunk_139"});
  EXPECT_EQ(matches("不可抗力"), Ids{"chunk_new"});
  EXPECT_EQ(matches("合同").size(), 36u);  // 40, less two changed and two deleted
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH '\"\x01同\"'"), 36);
}

// A rebuild the end of the program cut short goes on where it stopped.
TEST_F(ChunkIndexTest, AnInterruptedRebuildGoesOnFromItsLastBatch) {
  for (int i = 0; i < 20; ++i) add_chunk(("chunk_" + std::to_string(i)).c_str(), "t", "遵守合同条款", "a.md");
  make_old_index();
  db_ = open();
  struct Stop {};
  db::RebuildOptions options;
  options.batch_bytes = 100;
  int batches = 0;
  options.on_progress = [&](const db::RebuildProgress& progress) {
    if (progress.done > 0 && ++batches == 3) throw Stop{};
  };
  EXPECT_THROW((void)db::rebuild_chunk_index(db_, options), Stop);
  const int64_t done = count(db_, "SELECT done_rowid FROM knowledge_chunks_fts_rebuild");
  EXPECT_GT(done, 0);
  EXPECT_TRUE(db::chunk_index_needs_rebuild(db_).value_or(false));
  EXPECT_EQ(matches("合同"), Ids{});  // still the old index

  db_ = open();
  add_chunk("chunk_late", "t", "合同附件", "b.md");
  int64_t first_progress = -1;
  options.on_progress = [&](const db::RebuildProgress& progress) {
    if (first_progress < 0) first_progress = progress.done;
  };
  auto rebuilt = db::rebuild_chunk_index(db_, options);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_EQ(first_progress, done);  // it did not start again from nothing
  EXPECT_EQ(matches("合同").size(), 21u);
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

// The replaced index is renamed aside when the new one takes its place and
// emptied in short transactions before it is dropped. A program that ended
// in between leaves it, its word lists gone in the worst case; the next
// start still drops it and the index in use stays whole.
TEST_F(ChunkIndexTest, AReplacedIndexLeftBehindIsDroppedAtTheNextStart) {
  for (int i = 0; i < 30; ++i) add_chunk(("chunk_" + std::to_string(i)).c_str(), "t", "遵守合同条款", "a.md");
  exec(db_, "CREATE VIRTUAL TABLE knowledge_chunks_fts_replaced USING fts5(title, content, source, "
            "content=knowledge_chunks, content_rowid=rowid); "
            "INSERT INTO knowledge_chunks_fts_replaced(knowledge_chunks_fts_replaced) VALUES ('rebuild'); "
            "DELETE FROM knowledge_chunks_fts_replaced_data WHERE rowid > 10");

  db_ = open();
  EXPECT_TRUE(db::chunk_index_needs_rebuild(db_).value_or(false));
  auto finished = db::rebuild_chunk_index(db_);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_FALSE(*finished);  // nothing was indexed anew
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'knowledge_chunks_fts_replaced%'"), 0);
  EXPECT_FALSE(db::chunk_index_needs_rebuild(db_).value_or(true));
  EXPECT_EQ(matches("合同").size(), 30u);
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

// The sqlite3 shell and other tools do not know the word tokenizer. They may
// read every table, but a change to a chunk fails as a whole instead of
// leaving the index out of step with its rows.
TEST_F(ChunkIndexTest, AConnectionWithoutTheTokenizerCannotPutTheIndexOutOfStep) {
  add_chunk("chunk_a", "条款", "遵守合同条款", "a.md");
  exec(db_, "PRAGMA foreign_keys = ON");
  db_ = sqlite::Connection();

  sqlite3* foreign = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_file().c_str(), &foreign, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_exec(foreign, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  auto run = [&](const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(foreign, sql, nullptr, nullptr, &message);
    std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    return std::make_pair(rc, text);
  };
  EXPECT_EQ(run("SELECT COUNT(*) FROM knowledge_chunks").first, SQLITE_OK);
  for (const char* change :
       {"INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, created_at, updated_at) "
        "VALUES ('chunk_b', 'doc_1', 'kb_default', 't', '违约责任', 1, 1)",
        "UPDATE knowledge_chunks SET content = '违约责任' WHERE id = 'chunk_a'",
        "DELETE FROM knowledge_chunks WHERE id = 'chunk_a'", "DELETE FROM knowledge_documents WHERE id = 'doc_1'"}) {
    auto [rc, message] = run(change);
    EXPECT_NE(rc, SQLITE_OK) << change;
    EXPECT_NE(message.find("tokenizer"), std::string::npos) << change << ": " << message;
  }
  sqlite3_close_v2(foreign);

  db_ = open();
  EXPECT_EQ(count(db_, "SELECT COUNT(*) FROM knowledge_chunks"), 1);
  EXPECT_EQ(matches("合同"), Ids{"chunk_a"});
  exec(db_, "INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

}  // namespace
