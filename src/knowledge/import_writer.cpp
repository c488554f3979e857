// One writer thread per database file, fed with pieces of documents.
//
// A piece is a run of one document's chunks with their tokens made ahead.
// The importing thread makes the next piece while the writer stores the one
// before; a document never has more than kMaxPiecesInFlight pieces waiting.
// The writer takes pieces in the order they came, as many as fit one
// transaction, and answers each piece after its commit. A transaction that
// fails is tried again one document at a time, so a document is only ever
// failed by its own rows.
#include "knowledge/import_writer.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "db/database.h"
#include "platform/clock.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace knowledge::import_doc {

namespace {

namespace fs = std::filesystem;

/// Rows per insert statement. Every statement that writes chunks opens a
/// savepoint on the full-text index through its trigger, and SQLite 3.40
/// flushes the index's pending terms at each one, so a piece goes in as few
/// statements as the parameter limit (32766) allows.
constexpr size_t kChunkRowsPerStatement = 1000;
constexpr int kChunkParameters = 10;

/// A document on its way through the writer.
struct Job {
  const DocumentRow* row = nullptr;
  const std::vector<std::string>* chunks = nullptr;
  // Set and read by the writer only.
  bool written = false;  // its row is committed
  int64_t now = 0;
  // Shared with the importing thread, under the writer's mutex.
  size_t waiting = 0;  // pieces queued or being written
  std::optional<std::string> error;
};

struct Piece {
  std::shared_ptr<Job> job;
  size_t limit = kImportBatchBytes;  // most bytes of the transaction it starts
  size_t first = 0;  // chunk indexes [first, first + count)
  size_t count = 0;
  size_t bytes = 0;
  bool last = false;
  sqlite::PreparedTextSet tokens;
};

/// The chunk insert for `rows` rows; row r takes the parameters
/// ?(10r+1) to ?(10r+10) in the order of the columns.
std::string chunk_insert_sql(size_t rows) {
  std::string sql =
      "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, source, "
      "page_number, chunk_index, enabled, created_at, updated_at) VALUES ";
  for (size_t r = 0; r < rows; ++r) {
    const int base = static_cast<int>(r) * kChunkParameters;
    auto parameter = [&](int n) {
      sql += '?';
      sql += std::to_string(base + n);
    };
    sql += r > 0 ? ", (" : "(";
    for (int n = 1; n <= 7; ++n) {
      parameter(n);
      sql += ", ";
    }
    sql += "NULL, ";
    parameter(8);
    sql += ", 1, ";
    parameter(9);
    sql += ", ";
    parameter(10);
    sql += ')';
  }
  return sql;
}

struct ChunkRef {
  const Job* job;
  size_t index;
};

class Statements {
 public:
  explicit Statements(const sqlite::Connection& db) : db_(db) {}

  Status insert_chunks(const std::vector<ChunkRef>& chunks) {
    for (size_t start = 0; start < chunks.size(); start += kChunkRowsPerStatement) {
      const size_t rows = std::min(kChunkRowsPerStatement, chunks.size() - start);
      sqlite::Statement* statement = nullptr;
      std::optional<sqlite::Statement> tail;
      if (rows == kChunkRowsPerStatement) {
        if (!full_) full_ = TRY(db_.prepare(chunk_insert_sql(rows)));
        statement = &*full_;
      } else {
        tail = TRY(db_.prepare(chunk_insert_sql(rows)));
        statement = &*tail;
      }
      statement->reset();
      for (size_t r = 0; r < rows; ++r) {
        const ChunkRef& chunk = chunks[start + r];
        const DocumentRow& row = *chunk.job->row;
        const std::string& content = (*chunk.job->chunks)[chunk.index];
        const int base = static_cast<int>(r) * kChunkParameters;
        TRY(statement->bind(base + 1, ids::new_prefixed_id("chunk")));
        TRY(statement->bind(base + 2, row.id));
        TRY(statement->bind(base + 3, row.knowledge_base_id));
        TRY(statement->bind(base + 4, row.title));
        TRY(statement->bind(base + 5, content));
        TRY(statement->bind(base + 6, content));
        TRY(statement->bind(base + 7, row.file_path));
        TRY(statement->bind(base + 8, static_cast<int64_t>(chunk.index)));
        TRY(statement->bind(base + 9, chunk.job->now));
        TRY(statement->bind(base + 10, chunk.job->now));
      }
      TRY(statement->run());
    }
    return {};
  }

 private:
  const sqlite::Connection& db_;
  std::optional<sqlite::Statement> full_;
};

Status insert_document(const sqlite::Connection& db, const Job& job, std::string_view status,
                       std::string_view error) {
  const DocumentRow& row = *job.row;
  TRY(db.execute("INSERT INTO knowledge_documents "
                 "(id, knowledge_base_id, title, file_name, file_path, file_type, status, error, created_at, "
                 "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                 row.id, row.knowledge_base_id, row.title, row.file_name, row.file_path, row.file_type, status,
                 error, job.now, job.now));
  return {};
}

/// One transaction over `pieces` (in queue order). A job's row is written
/// with its first piece (in its final status when that piece is also its
/// last), its status and its base's time with its last.
Status write_pieces(const sqlite::Connection& db, std::vector<Piece*>& pieces) {
  sqlite::PreparedTextSet tokens;
  for (Piece* piece : pieces) tokens.absorb(std::move(piece->tokens));
  sqlite::PreparedTextsScope scope(&tokens);
  auto transaction = TRY(sqlite::Transaction::begin(db, "BEGIN IMMEDIATE"));
  const int64_t now = util::now_ms();
  std::vector<ChunkRef> chunks;
  std::vector<Job*> started;
  std::vector<Job*> final_status;  // written in their final status already
  for (Piece* piece : pieces) {
    Job& job = *piece->job;
    if (!job.written && std::find(started.begin(), started.end(), &job) == started.end()) {
      job.now = now;
      const bool whole = piece->first == 0 && piece->last;
      TRY(insert_document(db, job, whole ? job.row->status : kImportingStatus, whole ? job.row->error : ""));
      started.push_back(&job);
      if (whole) final_status.push_back(&job);
    }
    for (size_t i = 0; i < piece->count; ++i) chunks.push_back({&job, piece->first + i});
  }
  Statements statements(db);
  TRY(statements.insert_chunks(chunks));
  for (Piece* piece : pieces) {
    if (!piece->last) continue;
    const Job& job = *piece->job;
    const DocumentRow& row = *job.row;
    if (std::find(final_status.begin(), final_status.end(), &job) == final_status.end()) {
      TRY(db.execute("UPDATE knowledge_documents SET status = ?2, error = ?3 WHERE id = ?1", row.id, row.status,
                     row.error));
    }
    TRY(db.execute("UPDATE knowledge_bases SET updated_at = ?2 WHERE id = ?1", row.knowledge_base_id, job.now));
  }
  TRY(transaction.commit());
  for (Job* job : started) job->written = true;
  return {};
}

/// Takes out a document whose first pieces were committed before a later
/// one failed.
void remove_document(const sqlite::Connection& db, const std::string& id) {
  (void)db.execute("DELETE FROM knowledge_documents WHERE id = ?1", id);
}

// FTS5 writes what it gathered once its buffer passes this size; a piece's
// terms then reach the disk in one segment rather than several.
constexpr int64_t kIndexBufferBytes = 64 * 1024 * 1024;

/// Chunk text after which a run of the writer counts as a large import.
constexpr size_t kLargeImportBytes = 64 * 1024 * 1024;

/// The writer of one database file. Its thread runs while there are pieces
/// and ends when the queue is empty; the next piece starts another.
class Writer {
 public:
  explicit Writer(fs::path file) : file_(std::move(file)) {}

  /// Queues `piece`, waiting while its job has kMaxPiecesInFlight pieces
  /// queued. False when the job already failed (nothing is queued then).
  bool push(Piece piece) {
    std::unique_lock lock(mutex_);
    Job& job = *piece.job;
    changed_.wait(lock, [&] { return job.waiting < kMaxPiecesInFlight || job.error; });
    if (job.error) return false;
    ++job.waiting;
    queue_.push_back(std::move(piece));
    if (!running_) {
      running_ = true;
      try {
        std::thread([this] { run(); }).detach();
      } catch (...) {
        running_ = false;
        fail_queued_locked("the import writer could not start");
      }
    }
    return true;
  }

  /// Waits until no piece of `job` is waiting; its error, if any.
  std::optional<std::string> finish(Job& job) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.waiting == 0; });
    return job.error;
  }

 private:
  void run() {
    auto db = db::open_plain_connection(file_);
    if (db.ok()) use_large_index_buffer(*db);
    size_t written = 0;
    for (;;) {
      std::vector<Piece> taken;
      {
        std::lock_guard lock(mutex_);
        if (!db.ok()) {
          fail_queued_locked(db.error());
          running_ = false;
          return;
        }
        if (queue_.empty()) {
          running_ = false;
          break;
        }
        size_t bytes = 0;
        while (!queue_.empty() && (taken.empty() || bytes + queue_.front().bytes <= taken.front().limit)) {
          bytes += queue_.front().bytes;
          taken.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        written += bytes;
      }
      write(*db, taken);
    }
    if (written >= kLargeImportBytes) checkpoint(*db);
  }

  /// The index's buffer is a setting stored with it; it is written only
  /// when it differs, since a change makes every connection read the
  /// settings again.
  static void use_large_index_buffer(const sqlite::Connection& db) {
    auto current = db.query_optional("SELECT v FROM knowledge_chunks_fts_config WHERE k = 'hashsize'",
                                      [](const sqlite::Statement& row) { return row.column_int(0); });
    if (current.ok() && current->value_or(0) == kIndexBufferBytes) return;
    (void)db.execute("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts, rank) VALUES ('hashsize', ?1)",
                     kIndexBufferBytes);
  }

  /// Writes `taken`, then answers its pieces.
  void write(const sqlite::Connection& db, std::vector<Piece>& taken) {
    std::vector<Piece*> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& piece : taken) {
        if (!piece.job->error) live.push_back(&piece);
      }
    }
    std::map<Job*, std::string> failures;
    if (!live.empty()) {
      auto written = write_pieces(db, live);
      if (!written.ok()) {
        // Once more, a document at a time, so each gets its own answer.
        std::vector<Job*> jobs;
        for (Piece* piece : live) {
          if (std::find(jobs.begin(), jobs.end(), piece->job.get()) == jobs.end()) jobs.push_back(piece->job.get());
        }
        if (jobs.size() == 1) {
          failures[jobs.front()] = written.error();
        } else {
          for (Job* job : jobs) {
            std::vector<Piece*> own;
            for (Piece* piece : live) {
              if (piece->job.get() == job) own.push_back(piece);
            }
            auto alone = write_pieces(db, own);
            if (!alone.ok()) failures[job] = alone.error();
          }
        }
        for (auto& [job, error] : failures) {
          if (job->written) remove_document(db, job->row->id);
        }
      }
    }
    std::lock_guard lock(mutex_);
    for (auto& piece : taken) {
      Job& job = *piece.job;
      auto failed = failures.find(&job);
      if (failed != failures.end() && !job.error) job.error = failed->second;
      --job.waiting;
    }
    changed_.notify_all();
  }

  /// A large import leaves a large write-ahead log; it is folded back into
  /// the database and cut so the file does not keep that size.
  static void checkpoint(const sqlite::Connection& db) { (void)db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }

  void fail_queued_locked(const std::string& error) {
    for (auto& piece : queue_) {
      if (!piece.job->error) piece.job->error = error;
      --piece.job->waiting;
    }
    queue_.clear();
    changed_.notify_all();
  }

  const fs::path file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  bool running_ = false;
};

Writer& writer_for(const fs::path& file) {
  static std::mutex mutex;
  static std::map<fs::path, std::unique_ptr<Writer>> writers;
  std::lock_guard lock(mutex);
  auto& writer = writers[file];
  if (!writer) writer = std::make_unique<Writer>(file);
  return *writer;
}

/// The end of the piece that starts at `first`: chunks up to `limit` bytes
/// of text, at least one.
size_t piece_end(const std::vector<std::string>& chunks, size_t first, size_t limit, size_t& bytes) {
  bytes = 0;
  size_t end = first;
  while (end < chunks.size() && (end == first || bytes + chunks[end].size() <= limit)) {
    bytes += chunks[end].size();
    ++end;
  }
  return end;
}

}  // namespace

Status store_document(const fs::path& database_file, const DocumentRow& document,
                      const std::vector<std::string>& chunks, size_t batch_bytes) {
  Writer& writer = writer_for(database_file);
  auto job = std::make_shared<Job>();
  job->row = &document;
  job->chunks = &chunks;
  size_t first = 0;
  do {
    Piece piece;
    piece.job = job;
    piece.first = first;
    piece.limit = batch_bytes;
    const size_t end = piece_end(chunks, first, batch_bytes, piece.bytes);
    piece.count = end - first;
    piece.last = end == chunks.size();
    std::vector<std::string_view> texts{document.title, document.file_path};
    for (size_t i = first; i < end; ++i) texts.push_back(chunks[i]);
    piece.tokens = sqlite::prepare_texts(texts);
    if (!writer.push(std::move(piece))) break;
    first = end;
  } while (first < chunks.size());
  if (auto error = writer.finish(*job)) return fail(*error);
  return {};
}

Result<int64_t> remove_unfinished_imports(const fs::path& database_file, int64_t started_before) {
  auto db = TRY(db::open_plain_connection(database_file));
  const int64_t documents = TRY(db.query_int(
      "SELECT count(*) FROM knowledge_documents WHERE status = ?1 AND created_at < ?2", kImportingStatus,
      started_before));
  if (documents == 0) return 0;
  // Chunks go first, a bounded number per transaction: each one leaves the
  // full-text index through its trigger, which costs what indexing it did.
  for (;;) {
    auto transaction = TRY(sqlite::Transaction::begin(db, "BEGIN IMMEDIATE"));
    const int64_t removed = TRY(db.execute(
        "DELETE FROM knowledge_chunks WHERE rowid IN (SELECT c.rowid FROM knowledge_documents d JOIN "
        "knowledge_chunks c ON c.document_id = d.id WHERE d.status = ?1 AND d.created_at < ?2 LIMIT 1000)",
        kImportingStatus, started_before));
    TRY(transaction.commit());
    if (removed == 0) break;
  }
  TRY(db.execute("DELETE FROM knowledge_documents WHERE status = ?1 AND created_at < ?2", kImportingStatus,
                 started_before));
  return documents;
}

}  // namespace knowledge::import_doc
