// The one-time rebuild of the chunk index under the word tokenizer.
#include "db/chunk_index.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/fts_word_tokenizer.h"

namespace db {

namespace {

// Rows segmented together: enough to keep every thread busy, few enough that
// a batch of long chunks stays small in memory.
constexpr size_t kRebuildBatchRows = 2048;
constexpr unsigned kMaxRebuildThreads = 8;

struct ChunkText {
  int64_t rowid = 0;
  std::string title, content, source;
};

/// The words of every column of every row, cut on several threads: word
/// segmentation is nearly all of a rebuild's cost, and SQLite can only
/// write on one.
std::vector<std::vector<sqlite::PreparedText>> segment_rows(const std::vector<ChunkText>& rows) {
  std::vector<std::vector<sqlite::PreparedText>> prepared(rows.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (size_t i = next++; i < rows.size(); i = next++) {
        prepared[i] = {sqlite::prepare_text(rows[i].title), sqlite::prepare_text(rows[i].content),
                       sqlite::prepare_text(rows[i].source)};
      }
    } catch (...) {
      // The rows left unprepared are segmented again while inserting.
      failed = true;
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxRebuildThreads);
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads && rows.size() > 1; ++i) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  return prepared;
}

/// Fills the empty index from `knowledge_chunks`, as FTS5's 'rebuild' does,
/// with the words segmented ahead in parallel.
Result<int64_t> fill_index(const sqlite::Connection& connection) {
  auto select = TRY(connection.prepare("SELECT rowid, title, content, source FROM knowledge_chunks ORDER BY rowid"));
  auto insert = TRY(connection.prepare(
      "INSERT INTO knowledge_chunks_fts(rowid, title, content, source) VALUES (?1, ?2, ?3, ?4)"));
  int64_t filled = 0;
  bool more = true;
  while (more) {
    std::vector<ChunkText> rows;
    while (rows.size() < kRebuildBatchRows && (more = TRY(select.step()))) {
      rows.push_back({select.column_int(0), select.column_text(1), select.column_text(2), select.column_text(3)});
    }
    auto prepared = segment_rows(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      sqlite::PreparedTextsScope scope(&prepared[i]);
      insert.reset();
      TRY(insert.bind_all(rows[i].rowid, rows[i].title, rows[i].content, rows[i].source));
      TRY(insert.run());
    }
    filled += static_cast<int64_t>(rows.size());
  }
  return filled;
}

}  // namespace

Status upgrade_chunk_index(const sqlite::Connection& connection) {
  auto declared = TRY(connection.query_optional(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_chunks_fts'",
      [](const sqlite::Statement& row) { return row.column_text(0); }));
  if (!declared) return {};
  if (declared->find(schema::chunk_index_tokenizer()) != std::string::npos) return {};
  // Replaced: the default tokenizer of older versions, and the word
  // tokenizer of another segmenter version (its dictionaries may cut the
  // same text into other words than the questions are now cut into). A
  // tokenizer this program does not know is left alone: dropping its index
  // could fail, or undo the work of a newer program.
  const bool default_tokenizer = declared->find("tokenize") == std::string::npos;
  const bool other_version = declared->find(sqlite::kWordTokenizerName) != std::string::npos;
  if (!default_tokenizer && !other_version) return {};

  util::Stopwatch timer;
  auto transaction = TRY(sqlite::Transaction::begin(connection, "BEGIN IMMEDIATE"));
  // The triggers name the index only in their bodies, so they survive the
  // drop and write to the new index from the next change on.
  TRY(connection.exec_batch("DROP TABLE knowledge_chunks_fts"));
  TRY(connection.exec_batch(schema::chunk_index_table()));
  const int64_t chunks = TRY(fill_index(connection));
  TRY(transaction.commit());
  logs::info("boot", "blocking: rebuild chunk index for word search finished in " + std::to_string(timer.elapsed_ms()) +
                         "ms (chunks=" + std::to_string(chunks) + ")");
  return {};
}

}  // namespace db
