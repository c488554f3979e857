// The rebuild of the chunk index under the word tokenizer, beside the old
// index and in short transactions.
#include "db/chunk_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/schema.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/fts_word_tokenizer.h"

namespace db {

namespace {

constexpr std::string_view kNextTable = "knowledge_chunks_fts_next";
// The index replaced, renamed aside until its pages are given back.
constexpr std::string_view kReplacedTable = "knowledge_chunks_fts_replaced";

// The rows at or below `done_rowid` are in the new index; the triggers
// below keep exactly those in step, the batches add the rest.
constexpr std::string_view kProgressTable = R"sql(
CREATE TABLE knowledge_chunks_fts_rebuild (done_rowid INTEGER NOT NULL);
INSERT INTO knowledge_chunks_fts_rebuild (done_rowid) VALUES (0);
)sql";

constexpr std::string_view kFollowTriggers = R"sql(
CREATE TRIGGER knowledge_chunks_fts_next_ai AFTER INSERT ON knowledge_chunks
WHEN new.rowid <= (SELECT done_rowid FROM knowledge_chunks_fts_rebuild) BEGIN
  INSERT INTO knowledge_chunks_fts_next(rowid, title, content, source) VALUES (new.rowid, new.title, new.content, new.source);
END;
CREATE TRIGGER knowledge_chunks_fts_next_ad AFTER DELETE ON knowledge_chunks
WHEN old.rowid <= (SELECT done_rowid FROM knowledge_chunks_fts_rebuild) BEGIN
  INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rowid, title, content, source) VALUES ('delete', old.rowid, old.title, old.content, old.source);
END;
CREATE TRIGGER knowledge_chunks_fts_next_au AFTER UPDATE ON knowledge_chunks
WHEN old.rowid <= (SELECT done_rowid FROM knowledge_chunks_fts_rebuild) BEGIN
  INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rowid, title, content, source) VALUES ('delete', old.rowid, old.title, old.content, old.source);
  INSERT INTO knowledge_chunks_fts_next(rowid, title, content, source) VALUES (new.rowid, new.title, new.content, new.source);
END;
)sql";

constexpr std::string_view kDropRebuildState = R"sql(
DROP TRIGGER IF EXISTS knowledge_chunks_fts_next_ai;
DROP TRIGGER IF EXISTS knowledge_chunks_fts_next_ad;
DROP TRIGGER IF EXISTS knowledge_chunks_fts_next_au;
DROP TABLE IF EXISTS knowledge_chunks_fts_next;
DROP TABLE IF EXISTS knowledge_chunks_fts_rebuild;
)sql";

constexpr std::string_view kDropIndexTriggers = R"sql(
DROP TRIGGER IF EXISTS knowledge_chunks_fts_ai;
DROP TRIGGER IF EXISTS knowledge_chunks_fts_ad;
DROP TRIGGER IF EXISTS knowledge_chunks_fts_au;
)sql";

// While it is filled, the new index merges none of the pieces each batch
// writes (FTS5 would merge a few at a time after every commit, level
// upon level, rewriting the words several times over); once filled, they
// are merged at once, this many pages to a transaction (about 100 ms: at
// 4,000 a write of the window waited up to 400 ms), and the index then
// takes the settings of every write again (kChunkIndexAutomerge and
// kChunkIndexCrisisMerge).
constexpr int64_t kMergePagesPerTransaction = 1000;

// Rows of the replaced index's tables deleted per transaction. Dropping it
// whole gave back its pages in one transaction of over a second, with the
// write lock held throughout.
constexpr int64_t kReplacedRowsPerTransaction = 500;
// FTS5's own records in `_data` have the lowest ids, up to this one.
constexpr int64_t kFts5OwnRows = 10;
constexpr int64_t kFillCrisisMerge = 2000;

Result<std::optional<std::string>> declaration(const sqlite::Connection& connection, std::string_view table) {
  return connection.query_optional("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                   [](const sqlite::Statement& row) { return row.column_text(0); },
                                   std::string(table));
}

bool is_current(const std::string& declared) { return declared.find(schema::chunk_index_tokenizer()) != std::string::npos; }

/// Whether a rebuild was begun with the tokenizer of this program.
Result<bool> resumable(const sqlite::Connection& connection) {
  auto next = TRY(declaration(connection, kNextTable));
  auto progress = TRY(declaration(connection, "knowledge_chunks_fts_rebuild"));
  return next && progress && is_current(*next);
}

Status begin_rebuild(const sqlite::Connection& connection) {
  auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  TRY(connection.exec_batch(kDropRebuildState));
  TRY(connection.exec_batch(schema::chunk_index_table_named(kNextTable)));
  TRY(connection.execute("INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rank) VALUES ('hashsize', ?1)",
                         kChunkIndexBufferBytes));
  TRY(connection.exec_batch("INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rank) VALUES ('automerge', 0)"));
  TRY(connection.execute("INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rank) VALUES ('crisismerge', ?1)",
                         kFillCrisisMerge));
  TRY(connection.exec_batch(kProgressTable));
  TRY(connection.exec_batch(kFollowTriggers));
  return transaction.commit();
}

struct ChunkText {
  int64_t rowid = 0;
  std::string title, content, source;
};

/// The rows after `after` in rowid order, up to `batch_bytes` of text (at
/// least one row), read outside any write transaction.
Result<std::vector<ChunkText>> next_rows(sqlite::Statement& select, int64_t after, size_t batch_bytes) {
  select.reset();
  TRY(select.bind(1, after));
  std::vector<ChunkText> rows;
  size_t bytes = 0;
  while (bytes < batch_bytes && TRY(select.step())) {
    rows.push_back({select.column_int(0), select.column_text(1), select.column_text(2), select.column_text(3)});
    bytes += rows.back().title.size() + rows.back().content.size() + rows.back().source.size();
  }
  select.reset();
  return rows;
}

/// Indexes the rows (after, last] in one transaction and moves the mark.
/// They are read again inside it: a row changed since it was segmented is
/// segmented anew by the tokenizer, one deleted meanwhile is skipped.
Status fill_batch(const sqlite::Connection& connection, const sqlite::PreparedTextSet& prepared, int64_t after,
                  int64_t last) {
  sqlite::PreparedTextsScope scope(&prepared);
  auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  TRY(connection.execute(
      "INSERT INTO knowledge_chunks_fts_next(rowid, title, content, source) SELECT rowid, title, content, source "
      "FROM knowledge_chunks WHERE rowid > ?1 AND rowid <= ?2 ORDER BY rowid",
      after, last));
  TRY(connection.execute("UPDATE knowledge_chunks_fts_rebuild SET done_rowid = ?1", last));
  return transaction.commit();
}

/// Merges the pieces the batches wrote into one, a bounded amount of work
/// per transaction, until FTS5 finds nothing left to merge.
Status merge_filled(const sqlite::Connection& connection) {
  for (;;) {
    auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
    const int64_t before = sqlite3_total_changes64(connection.handle());
    TRY(connection.execute("INSERT INTO knowledge_chunks_fts_next(knowledge_chunks_fts_next, rank) VALUES ('merge', ?1)",
                           -kMergePagesPerTransaction));
    const bool worked = sqlite3_total_changes64(connection.handle()) - before >= 2;
    TRY(transaction.commit());
    if (!worked) return {};
    (void)sqlite::stand_aside_for_waiting_writers();
  }
}

/// Stores the settings every write of the index goes by with `table` (an
/// index of the chunks), those that differ only.
Status store_write_settings(const sqlite::Connection& connection, std::string_view table) {
  const std::string name(table);
  for (const auto& [key, value] : {std::pair<const char*, int64_t>{"hashsize", kChunkIndexBufferBytes},
                                   {"automerge", kChunkIndexAutomerge},
                                   {"crisismerge", kChunkIndexCrisisMerge},
                                   {"pgsz", kChunkIndexPageBytes}}) {
    auto stored = TRY(connection.query_optional("SELECT v FROM " + name + "_config WHERE k = ?1",
                                                [](const sqlite::Statement& row) { return row.column_int(0); },
                                                std::string(key)));
    if (stored == value) continue;
    TRY(connection.execute("INSERT INTO " + name + "(" + name + ", rank) VALUES (?1, ?2)", std::string(key), value));
  }
  return {};
}

/// The last transaction: rows added after the last batch, then the new
/// index takes the old one's name and triggers.
Status swap_in(const sqlite::Connection& connection) {
  auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  TRY(connection.exec_batch(
      "INSERT INTO knowledge_chunks_fts_next(rowid, title, content, source) SELECT rowid, title, content, source "
      "FROM knowledge_chunks WHERE rowid > (SELECT done_rowid FROM knowledge_chunks_fts_rebuild) ORDER BY rowid"));
  TRY(store_write_settings(connection, kNextTable));
  TRY(connection.exec_batch(
      "DROP TRIGGER knowledge_chunks_fts_next_ai; DROP TRIGGER knowledge_chunks_fts_next_ad; "
      "DROP TRIGGER knowledge_chunks_fts_next_au; DROP TABLE knowledge_chunks_fts_rebuild"));
  // The index's triggers are made again after the rename, so no trigger
  // ever names a table that is not there.
  TRY(connection.exec_batch(kDropIndexTriggers));
  TRY(connection.exec_batch("ALTER TABLE knowledge_chunks_fts RENAME TO " + std::string(kReplacedTable)));
  TRY(connection.exec_batch("ALTER TABLE knowledge_chunks_fts_next RENAME TO knowledge_chunks_fts"));
  TRY(connection.exec_batch(schema::chunk_index_triggers()));
  return transaction.commit();
}

/// Gives back the pages of the replaced index a few at a time, then drops
/// it. Nothing reads it any more, so its own tables are emptied directly
/// (those of FTS5's default and of our tokenizers alike): the blocks of its
/// word lists and, where it kept them, its copy of the text and the sizes.
/// What is left (its page directory and settings) is small.
Status drop_replaced(const sqlite::Connection& connection) {
  if (!TRY(declaration(connection, kReplacedTable))) return {};
  for (const char* part : {"_data", "_content", "_docsize"}) {
    const std::string table = std::string(kReplacedTable) + part;
    if (!TRY(declaration(connection, table))) continue;
    // The rows of the word lists' blocks: FTS5 keeps its own records at
    // the lowest ids of `_data` (the averages at 1, the list of pieces at
    // 10), and cannot open the table to drop it without them.
    const std::string remove = "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " + table +
                               " WHERE rowid > ?2 LIMIT ?1)";
    const int64_t kept_ids = std::string_view(part) == "_data" ? kFts5OwnRows : 0;
    for (;;) {
      auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
      TRY(connection.execute(remove, kReplacedRowsPerTransaction, kept_ids));
      const int removed = sqlite3_changes(connection.handle());
      TRY(transaction.commit());
      if (removed == 0) break;
      (void)sqlite::stand_aside_for_waiting_writers();
    }
  }
  return connection.exec_batch("DROP TABLE " + std::string(kReplacedTable));
}

}  // namespace

Status use_chunk_index_settings(const sqlite::Connection& connection) {
  return store_write_settings(connection, "knowledge_chunks_fts");
}

Result<bool> chunk_index_needs_rebuild(const sqlite::Connection& connection) {
  auto declared = TRY(declaration(connection, "knowledge_chunks_fts"));
  if (!declared) return false;
  if (is_current(*declared)) {
    return TRY(declaration(connection, kNextTable)).has_value() ||
           TRY(declaration(connection, kReplacedTable)).has_value();
  }
  // Replaced: the default tokenizer of older versions, and the word
  // tokenizer of another version (its dictionaries or tokens differ from
  // what the questions are now cut into).
  const bool default_tokenizer = declared->find("tokenize") == std::string::npos;
  const bool ours = declared->find(sqlite::kWordTokenizerName) != std::string::npos;
  return default_tokenizer || ours;
}

Result<bool> rebuild_chunk_index(const sqlite::Connection& connection, const RebuildOptions& options) {
  if (!TRY(chunk_index_needs_rebuild(connection))) return false;
  auto declared = TRY(declaration(connection, "knowledge_chunks_fts"));
  if (declared && is_current(*declared)) {
    // A rebuild left behind after its index was already swapped in.
    TRY(connection.exec_batch(kDropRebuildState));
    TRY(drop_replaced(connection));
    return false;
  }
  util::Stopwatch timer;
  TRY(drop_replaced(connection));  // of an earlier rebuild cut short after its swap
  if (!TRY(resumable(connection))) TRY(begin_rebuild(connection));

  const int64_t total = TRY(connection.query_int("SELECT count(*) FROM knowledge_chunks"));
  int64_t after = TRY(connection.query_int("SELECT done_rowid FROM knowledge_chunks_fts_rebuild"));
  int64_t done = TRY(connection.query_int("SELECT count(*) FROM knowledge_chunks WHERE rowid <= ?1", after));
  if (options.on_progress) options.on_progress({done, total});
  auto select = TRY(connection.prepare(
      "SELECT rowid, title, content, source FROM knowledge_chunks WHERE rowid > ?1 ORDER BY rowid"));
  // The words of the next batch are cut while the current one is written:
  // cutting is most of the work and SQLite writes on one thread only.
  struct Batch {
    std::vector<ChunkText> rows;
    std::future<sqlite::PreparedTextSet> words;
  };
  auto start_batch = [&](int64_t after_rowid) -> Result<std::unique_ptr<Batch>> {
    // On the heap: the cutting thread reads the rows where they are.
    auto batch = std::make_unique<Batch>();
    batch->rows = TRY(next_rows(select, after_rowid, options.batch_bytes));
    if (batch->rows.empty()) return batch;
    batch->words = std::async(std::launch::async, [rows = &batch->rows] {
      std::vector<std::string_view> texts;
      texts.reserve(rows->size() * 3);
      for (const auto& row : *rows) {
        texts.push_back(row.title);
        texts.push_back(row.content);
        texts.push_back(row.source);
      }
      return sqlite::prepare_texts(texts);
    });
    return batch;
  };
  std::unique_ptr<Batch> current = TRY(start_batch(after));
  while (!current->rows.empty()) {
    const int64_t last = current->rows.back().rowid;
    std::unique_ptr<Batch> next = TRY(start_batch(last));
    const sqlite::PreparedTextSet prepared = current->words.get();
    TRY(fill_batch(connection, prepared, after, last));
    (void)sqlite::stand_aside_for_waiting_writers();
    after = last;
    done += static_cast<int64_t>(current->rows.size());
    if (options.on_progress) options.on_progress({done, std::max(total, done)});
    current = std::move(next);
  }
  TRY(merge_filled(connection));
  TRY(swap_in(connection));
  TRY(drop_replaced(connection));
  logs::info("boot", "rebuild chunk index for word search finished in " + std::to_string(timer.elapsed_ms()) +
                         "ms (chunks=" + std::to_string(done) + ")");
  return true;
}

}  // namespace db
