// The import writer: documents stored in pieces, several imports at once,
// and a failure that must take back exactly its own document.
#include "knowledge/import_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

#include "db/database.h"
#include "fakes/sync_watch_vfs.h"
#include "kstore/kstore_support.h"
#include "platform/clock.h"
#include "platform/sqlite.h"

namespace kstore_test {
namespace {

using knowledge::import_doc::DocumentImport;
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
    return DocumentRow{id, base, "Title " + id, id + ".md", "/archive/" + id + ".md", "md", "ready", "", "", 0, 0};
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

/// Holds the database's write lock from the test's own connection, so the
/// writer's next transaction waits (within its busy time-out) until
/// release(): everything queued meanwhile goes into one transaction.
class WriteLock {
 public:
  explicit WriteLock(const sqlite::Connection& db) : db_(db) {
    auto begun = db_.exec_batch("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun.ok()) << begun.error();
  }
  ~WriteLock() { release(); }
  void release() {
    if (held_) (void)db_.exec_batch("ROLLBACK");
    held_ = false;
  }

 private:
  const sqlite::Connection& db_;
  bool held_ = true;
};

/// Waits (a few seconds at most) until `done` holds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST_F(ImportWriter, ACancelledImportInASharedTransactionLeavesNoneOfItsRowsAndTheOtherDocumentWhole) {
  // Every chunk is a piece of its own here; the writer takes the first
  // piece, then waits for the lock while the others, the second document
  // and the cancel queue behind it, so all of it meets in one transaction.
  const auto cancelled_texts = chunks("cancelled", 4);
  const auto kept_texts = chunks("kept", 6);
  const DocumentRow kept_row = row("doc_kept");
  WriteLock lock(db_);
  std::promise<void> pieces_queued;
  auto cancelled = std::async(std::launch::async, [&] {
    DocumentImport import(file(), row("doc_cancelled"), 40);
    for (const auto& text : cancelled_texts) EXPECT_TRUE(import.add(text));
    pieces_queued.set_value();
    import.cancel();  // returns once the writer let go of it
    EXPECT_FALSE(import.add("more"));
    auto answer = import.finish("ready", "");
    EXPECT_FALSE(answer.ok());
    return answer.ok() ? std::string() : answer.error();
  });
  pieces_queued.get_future().wait();
  auto kept = std::async(std::launch::async, [&] { return store_document(file(), kept_row, kept_texts, 40); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lock.release();
  EXPECT_EQ(cancelled.get(), knowledge::import_doc::kImportCancelled);
  auto kept_answer = kept.get();
  ASSERT_TRUE(kept_answer.ok()) << kept_answer.error();
  expect_stored("doc_kept", kept_texts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE id = 'doc_cancelled'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = 'doc_cancelled'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'cancelled'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'kept'"), 6);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ImportWriter, CancellingAfterPiecesWereCommittedTakesThemBack) {
  const DocumentRow document = row("doc_half");
  {
    DocumentImport import(file(), document, 40);
    for (const auto& text : chunks("half", 5)) ASSERT_TRUE(import.add(text));
    // Its first pieces are committed (in status "importing") before it stops.
    ASSERT_TRUE(eventually([&] {
      return count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = 'doc_half'") >= 2;
    }));
    EXPECT_EQ(text("SELECT status FROM knowledge_documents WHERE id = ?1", "doc_half"),
              knowledge::import_doc::kImportingStatus);
    // Left without finish() (as when its import throws): the import cancels.
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE id = 'doc_half'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = 'doc_half'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'half'"), 0);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ImportWriter, AFailingDocumentInASharedTransactionFailsAloneAndTheOthersAreAnsweredOnlyOnceStored) {
  // Three documents are queued while the writer waits for the lock, so
  // they share its transaction; the middle one's last chunk is refused.
  // The transaction is taken back and each document written again alone:
  // the refused one fails (with its first pieces, committed earlier, gone),
  // the others are stored and only then answered.
  exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON knowledge_chunks WHEN new.content = 'boom' "
       "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  const auto first_texts = chunks("first", 7);
  auto doomed_texts = chunks("doomed", 5);
  doomed_texts.push_back("boom");
  const auto third_texts = chunks("third", 3);
  // The doomed document's first pieces are committed before the others come.
  DocumentImport doomed(file(), row("doc_doomed"), 40);
  for (size_t i = 0; i + 1 < doomed_texts.size(); ++i) ASSERT_TRUE(doomed.add(doomed_texts[i]));
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = 'doc_doomed'") >= 2;
  }));
  WriteLock lock(db_);
  auto first = std::async(std::launch::async, [&] { return store_document(file(), row("doc_first"), first_texts); });
  auto doomed_answer = std::async(std::launch::async, [&] {
    doomed.add(doomed_texts.back());
    return doomed.finish("ready", "");
  });
  auto third = std::async(std::launch::async, [&] { return store_document(file(), row("doc_third"), third_texts, 60); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Nothing is answered while nothing is committed.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  lock.release();
  auto refused = doomed_answer.get();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("boom refused"), std::string::npos) << refused.error();
  auto first_answer = first.get();
  ASSERT_TRUE(first_answer.ok()) << first_answer.error();
  auto third_answer = third.get();
  ASSERT_TRUE(third_answer.ok()) << third_answer.error();
  expect_stored("doc_first", first_texts);
  expect_stored("doc_third", third_texts);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE id = 'doc_doomed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks WHERE document_id = 'doc_doomed'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH 'doomed'"), 0);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

TEST_F(ImportWriter, TheAnswerIsTheDocumentAsStored) {
  const auto texts = chunks("answer", 9);
  int64_t tick = 5000;
  util::set_clock_for_testing([&] { return tick++; });
  DocumentImport import(file(), row("doc_answer"), 100);
  for (const auto& chunk : texts) ASSERT_TRUE(import.add(chunk));
  auto stored = import.finish("ready", "");
  util::set_clock_for_testing({});
  ASSERT_TRUE(stored.ok()) << stored.error();
  auto loaded = knowledge::load_document(db_, "doc_answer");
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(knowledge::serialize_document(*stored), knowledge::serialize_document(*loaded));
  EXPECT_EQ(stored->chunk_count, 9);
  expect_stored("doc_answer", texts);
}

TEST_F(ImportWriter, ImportsOneAfterAnotherAndAtOnceAllLand) {
  // Many small documents, some one after another on one thread and some at
  // once, the writer taking them into shared transactions as they come.
  std::vector<std::future<void>> running;
  int64_t expected_chunks = 0;
  for (int d = 0; d < 10; ++d) expected_chunks += 4 * (1 + d % 4);
  for (int t = 0; t < 4; ++t) {
    running.push_back(std::async(std::launch::async, [&, t] {
      for (int d = 0; d < 10; ++d) {
        const std::string id = "doc_t" + std::to_string(t) + "_" + std::to_string(d);
        auto stored = store_document(file(), row(id), chunks(id, 1 + d % 4), d % 3 == 0 ? 60 : 4096);
        EXPECT_TRUE(stored.ok()) << stored.error();
      }
    }));
  }
  for (auto& one : running) one.get();
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_documents WHERE status = 'ready'"), 40);
  EXPECT_EQ(count("SELECT COUNT(*) FROM knowledge_chunks"), expected_chunks);
  exec("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('integrity-check')");
}

// Syncing the log while holding its write lock made every other writer,
// the window's included, wait for the disk behind each finished document.
// The document must still be on the disk before the import is answered.
TEST_F(ImportWriter, AFinishedDocumentIsSyncedBeforeItsAnswerWithoutHoldingTheWriteLock) {
  fakes::SyncWatch watch;
  // A starting writer stores the index's settings with a commit of its
  // own; that one is not watched.
  ASSERT_TRUE(store_document(file(), row("doc_first"), chunks("first", 2)).ok());
  watch.reset();
  // Several transactions, the last one finishing the document.
  const auto texts = chunks("synced", 400);
  auto stored = store_document(file(), row("doc_synced"), texts, 200);
  ASSERT_TRUE(stored.ok()) << stored.error();
  const fakes::LogSyncs syncs = watch.log_syncs();
  EXPECT_GE(syncs.without_lock, 1) << "answered before the log was on the disk";
  EXPECT_EQ(syncs.under_write_lock, 0);
  expect_stored("doc_synced", texts);
}

}  // namespace
}  // namespace kstore_test
