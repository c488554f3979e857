// One writer thread per database file, fed with pieces of documents.
//
// A piece is a run of one document's chunks with their ids and tokens made
// ahead on the importing thread. The importing thread makes the next piece
// while the writer stores the ones before; a document never has more than
// kMaxPiecesInFlight pieces waiting. The writer takes waiting pieces in the
// order they came into one transaction, and keeps taking what arrives while
// the transaction holds less than kTransactionBytes and is younger than
// kTransactionTime; it answers each piece after its commit (one that
// finishes a document after the log is synced, too). The pieces
// taken together go in as few statements as the parameter limit allows.
// A transaction that fails is taken back and its documents written again
// one at a time, so a document is only ever failed by its own rows. The
// writer keeps its thread and connection a while after the last piece, and
// leaves copying the write-ahead log back to a checkpointer thread.
#include "knowledge/import_writer.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "db/chunk_index.h"
#include "db/database.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/sqlite_savepoint.h"

namespace knowledge::import_doc {

/// What the writer is done with: given back to the importing thread, which
/// frees it. Freeing a piece's texts and words on the writer's thread gave
/// their memory back to the system there (and cost it a sixth of its time);
/// the importing threads wait for the writer anyway.
struct SpentPiece {
  std::vector<std::string> chunks;
  std::vector<std::string> ids;
  sqlite::PreparedTextSet tokens;
};

/// A document on its way through the writer.
struct ImportJob {
  explicit ImportJob(DocumentRow document) : row(std::move(document)) {}
  const DocumentRow row;
  // Set and read by the writer's thread only.
  bool written = false;   // its row is committed
  bool inserted = false;  // its row is in the open transaction
  int64_t now = 0;
  // Shared with the importing thread, under the writer's mutex.
  size_t queued = 0;  // chunk pieces waiting in the queue
  size_t open = 0;    // pieces queued or taken and not answered yet
  bool cancelled = false;
  bool done = false;  // its last piece is committed
  std::optional<std::string> error;
  std::optional<KnowledgeDocument> stored;  // as committed with the last piece
  std::vector<SpentPiece> spent;  // for the importing thread to free
};

struct ImportPiece {
  std::shared_ptr<ImportJob> job;
  /// Not chunks: the document was cancelled and its rows are deleted here.
  bool removal = false;
  size_t first = 0;  // chunk index of chunks[0]
  std::vector<std::string> chunks;
  std::vector<std::string> ids;
  size_t bytes = 0;
  bool last = false;
  std::string status;  // the last piece's: the document's final status
  std::string error;
  sqlite::PreparedTextSet tokens;  // views into chunks and the job's row
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Rows per insert statement. Every statement that writes chunks opens a
/// savepoint on the full-text index through its trigger, and SQLite 3.40
/// flushes the index's pending terms at each one, so the pieces of a batch
/// go in as few statements as the parameter limit (32766) allows.
constexpr size_t kChunkRowsPerStatement = 1000;
constexpr int kChunkParameters = 10;

/// Statements kept for the row counts of last statements of batches.
constexpr size_t kKeptTailStatements = 8;

/// Chunk text committed since the last truncation after which the writer
/// truncates the write-ahead log once nothing waits.
constexpr size_t kLargeImportBytes = 64 * 1024 * 1024;

/// Chunk text a transaction takes in at a time (at least one piece): its
/// age is looked at between such rounds, so it ends about kTransactionTime
/// after it began even when the writer is slow.
constexpr size_t kRoundBytes = 64 * 1024;

/// Pages in the write-ahead log from which the writer has the pages copied
/// back into the database (SQLite's own automatic threshold), and from
/// which it does so itself before going on, should that copy not keep up.
constexpr int kCheckpointPages = 1000;
constexpr int kMaxLogPages = 4 * kCheckpointPages;

/// The chunk insert for `rows` rows: ten parameters a row in the order of
/// the columns. Plain "?" parameters: numbered ones cost SQLite a search of
/// those before at each, which made a statement of ten thousand slow to
/// prepare.
std::string chunk_insert_sql(size_t rows) {
  std::string sql =
      "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, source, "
      "page_number, chunk_index, enabled, created_at, updated_at) VALUES ";
  constexpr std::string_view kRow = "(?, ?, ?, ?, ?, ?, ?, NULL, ?, 1, ?, ?)";
  for (size_t r = 0; r < rows; ++r) {
    if (r > 0) sql += ", ";
    sql += kRow;
  }
  return sql;
}

struct ChunkRef {
  const ImportPiece* piece;
  size_t index;  // into piece->chunks
};

/// The chunk inserts of one connection, kept prepared by row count.
class ChunkInserts {
 public:
  explicit ChunkInserts(const sqlite::Connection& db) : db_(db) {}

  Status insert(const std::vector<ChunkRef>& chunks) {
    for (size_t start = 0; start < chunks.size(); start += kChunkRowsPerStatement) {
      const size_t rows = std::min(kChunkRowsPerStatement, chunks.size() - start);
      sqlite::Statement& statement = *TRY(statement_for(rows));
      statement.reset();
      for (size_t r = 0; r < rows; ++r) {
        const ImportPiece& piece = *chunks[start + r].piece;
        const size_t i = chunks[start + r].index;
        const ImportJob& job = *piece.job;
        const std::string& content = piece.chunks[i];
        const int base = static_cast<int>(r) * kChunkParameters;
        TRY(statement.bind(base + 1, piece.ids[i]));
        TRY(statement.bind(base + 2, job.row.id));
        TRY(statement.bind(base + 3, job.row.knowledge_base_id));
        TRY(statement.bind(base + 4, job.row.title));
        TRY(statement.bind(base + 5, content));
        TRY(statement.bind(base + 6, content));
        TRY(statement.bind(base + 7, job.row.file_path));
        TRY(statement.bind(base + 8, static_cast<int64_t>(piece.first + i)));
        TRY(statement.bind(base + 9, job.now));
        TRY(statement.bind(base + 10, job.now));
      }
      auto ran = statement.run();
      statement.reset();  // lets go of the bound texts
      TRY(ran);
    }
    return {};
  }

 private:
  Result<sqlite::Statement*> statement_for(size_t rows) {
    auto found = statements_.find(rows);
    if (found != statements_.end()) return &found->second;
    if (statements_.size() > kKeptTailStatements) {
      std::erase_if(statements_, [](const auto& entry) { return entry.first != kChunkRowsPerStatement; });
    }
    auto prepared = TRY(db_.prepare(chunk_insert_sql(rows)));
    return &statements_.emplace(rows, std::move(prepared)).first->second;
  }

  const sqlite::Connection& db_;
  std::map<size_t, sqlite::Statement> statements_;
};

Status insert_document(const sqlite::Connection& db, const ImportJob& job, std::string_view status,
                       std::string_view error) {
  const DocumentRow& row = job.row;
  TRY(db.execute("INSERT INTO knowledge_documents "
                 "(id, knowledge_base_id, title, file_name, file_path, file_type, status, error, created_at, "
                 "updated_at, cut_reason, pages_read, page_count) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                 row.id, row.knowledge_base_id, row.title, row.file_name, row.file_path, row.file_type, status,
                 error, job.now, job.now, row.cut_reason, row.pages_read, row.page_count));
  return {};
}

/// Deletes a document's chunks (leaving the index through their trigger)
/// and its row.
Status delete_document(const sqlite::Connection& db, const std::string& id) {
  TRY(db.execute("DELETE FROM knowledge_chunks WHERE document_id = ?1", id));
  TRY(db.execute("DELETE FROM knowledge_documents WHERE id = ?1", id));
  return {};
}

/// Writes `batch` (in queue order) into the open transaction, whose time is
/// `now`; the pieces' tokens end up in `tokens`. A job's row is written with its first piece (in its final status
/// when that piece is also its last), its status and its base's time with
/// its last; a removal deletes what its document has written.
Status write_batch(const sqlite::Connection& db, ChunkInserts& inserts, const std::vector<ImportPiece*>& batch,
                   int64_t now, sqlite::PreparedTextSet& tokens) {
  for (ImportPiece* piece : batch) tokens.absorb(std::move(piece->tokens));
  sqlite::PreparedTextsScope scope(&tokens);
  std::vector<ChunkRef> chunks;
  std::vector<const ImportJob*> final_status;  // written in their final status already
  for (ImportPiece* piece : batch) {
    if (piece->removal) continue;
    ImportJob& job = *piece->job;
    if (!job.written && !job.inserted) {
      job.now = now;
      const bool whole = piece->first == 0 && piece->last;
      TRY(insert_document(db, job, whole ? piece->status : kImportingStatus, whole ? piece->error : ""));
      job.inserted = true;
      if (whole) final_status.push_back(&job);
    }
    for (size_t i = 0; i < piece->chunks.size(); ++i) chunks.push_back({piece, i});
  }
  TRY(inserts.insert(chunks));
  for (ImportPiece* piece : batch) {
    const ImportJob& job = *piece->job;
    if (piece->removal) {
      TRY(delete_document(db, job.row.id));
      continue;
    }
    if (!piece->last) continue;
    if (std::find(final_status.begin(), final_status.end(), &job) == final_status.end()) {
      TRY(db.execute("UPDATE knowledge_documents SET status = ?2, error = ?3 WHERE id = ?1", job.row.id,
                     piece->status, piece->error));
    }
    TRY(db.execute("UPDATE knowledge_bases SET updated_at = ?2 WHERE id = ?1", job.row.knowledge_base_id, job.now));
  }
  return {};
}

}  // namespace

/// Copies the pages of the write-ahead log back into the database on a
/// thread and connection of its own, so the writer goes on with the next
/// transaction meanwhile: a copy (with its two syncs) cost the writer about
/// as much as the inserts it followed. A passive copy never waits for the
/// writer or for readers; the log starts over at the writer's next
/// transaction once everything in it was copied.
class ImportCheckpointer {
 public:
  explicit ImportCheckpointer(fs::path file) : file_(std::move(file)) {}

  /// Asks for a copy soon (one more when one is running).
  void request() {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    if (!running_) {
      running_ = true;
      try {
        std::thread([this] { run(); }).detach();
      } catch (...) {
        running_ = false;  // the writer's own limit still bounds the log
      }
    }
    wake_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "import-checkpoint");
    auto opened = db::open_plain_connection(file_);
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!opened.ok() || !wake_.wait_for(lock, kWriterIdleTime, [&] { return wanted_; })) {
          running_ = false;
          wanted_ = false;
          return;
        }
        wanted_ = false;
      }
      (void)opened->exec_batch("PRAGMA wal_checkpoint(PASSIVE)");
    }
  }

  const fs::path file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool running_ = false;
};

/// The writer of one database file. Its thread runs while pieces come and
/// for kWriterIdleTime after; the next piece starts another.
class ImportWriter {
 public:
  explicit ImportWriter(fs::path file) : file_(file), checkpointer_(std::move(file)) {}

  /// Queues `piece`, waiting while its job has kMaxPiecesInFlight pieces
  /// queued. False when the job already failed or was cancelled (nothing is
  /// queued then).
  bool push(ImportPiece piece) {
    std::vector<SpentPiece> spent;  // freed here, after the lock
    std::unique_lock lock(mutex_);
    ImportJob& job = *piece.job;
    changed_.wait(lock, [&] { return job.queued < kMaxPiecesInFlight || stopped(job); });
    spent.swap(job.spent);
    if (stopped(job)) return false;
    ++job.queued;
    ++job.open;
    queue_.push_back(std::move(piece));
    start_locked();
    changed_.notify_all();
    return true;
  }

  /// Marks `job` cancelled and queues the removal of its rows; returns once
  /// nothing of it is open.
  void cancel(const std::shared_ptr<ImportJob>& job) {
    std::vector<SpentPiece> spent;  // freed here, after the lock
    std::unique_lock lock(mutex_);
    if (!job->done && !job->error && !job->cancelled) {
      job->cancelled = true;
      ImportPiece removal;
      removal.job = job;
      removal.removal = true;
      ++job->open;
      queue_.push_back(std::move(removal));
      start_locked();
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return job->open == 0; });
    spent.swap(job->spent);
  }

  /// Waits until nothing of `job` is open; then its answer.
  Result<KnowledgeDocument> result(ImportJob& job) {
    std::vector<SpentPiece> spent;  // freed here, after the lock
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return job.open == 0; });
    spent.swap(job.spent);
    if (job.error) return fail(*job.error);
    if (job.cancelled || !job.done) return fail(kImportCancelled);
    return *job.stored;
  }

 private:
  static bool stopped(const ImportJob& job) { return job.cancelled || job.error.has_value(); }

  void start_locked() {
    if (running_) return;
    running_ = true;
    try {
      std::thread([this] { run(); }).detach();
    } catch (...) {
      running_ = false;
      fail_queued_locked("the import writer could not start");
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "import-writer");
    auto opened = db::open_plain_connection(file_);
    if (!opened.ok()) {
      std::lock_guard lock(mutex_);
      fail_queued_locked(opened.error());
      running_ = false;
      return;
    }
    const sqlite::Connection& db = *opened;
    // Failing, the index goes on with what it has: slower, still correct.
    (void)db::use_chunk_index_settings(db);
    copy_back_elsewhere(db);
    ChunkInserts inserts(db);
    size_t since_checkpoint = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (queue_.empty() && since_checkpoint < kLargeImportBytes &&
            !changed_.wait_for(lock, kWriterIdleTime, [&] { return !queue_.empty(); })) {
          running_ = false;
          break;
        }
      }
      if (since_checkpoint >= kLargeImportBytes && queue_empty()) {
        checkpoint(db);
        since_checkpoint = 0;
        continue;
      }
      since_checkpoint += run_transaction(db, inserts);
      // Without this the writer takes the lock back within microseconds
      // and a setting saved during a long import waited through several
      // transactions.
      (void)sqlite::stand_aside_for_waiting_writers();
    }
  }

  bool queue_empty() {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

  /// With a write-ahead log, the writer's commits no longer copy it back
  /// themselves (SQLite's automatic checkpoint); the checkpointer does,
  /// told by the hook that replaces it.
  void copy_back_elsewhere(const sqlite::Connection& db) {
    log_pages_ = 0;
    auto mode = db.query_row("PRAGMA journal_mode", [](const sqlite::Statement& row) { return row.column_text(0); });
    wal_ = mode.ok() && *mode == "wal";
    if (!wal_) return;
    sqlite3_wal_hook(
        db.handle(),
        [](void* writer, sqlite3*, const char*, int pages) {
          static_cast<ImportWriter*>(writer)->log_pages_ = pages;
          return SQLITE_OK;
        },
        this);
  }

  /// After a commit: a log past kCheckpointPages is handed to the
  /// checkpointer; one past kMaxLogPages (the copy did not keep up, or
  /// readers kept the log from starting over) is copied here first.
  void after_commit(const sqlite::Connection& db) {
    if (log_pages_ >= kMaxLogPages) {
      (void)db.exec_batch("PRAGMA wal_checkpoint(PASSIVE)");
      log_pages_ = 0;
    } else if (log_pages_ >= kCheckpointPages) {
      checkpointer_.request();
    }
  }

  /// A large import leaves a large write-ahead log; it is folded back into
  /// the database and cut so the file does not keep that size.
  static void checkpoint(const sqlite::Connection& db) { (void)db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }

  /// Moves waiting pieces into `pieces` while the transaction has room
  /// (`bytes` so far; at least one piece) and the round does (kRoundBytes),
  /// answering pieces of failed or
  /// cancelled documents at once instead. With `light`, stops before a
  /// last piece, which needs a full commit. How many were taken.
  size_t take_locked(std::vector<ImportPiece>& pieces, size_t& bytes, bool light) {
    size_t taken = 0;
    size_t round_bytes = 0;
    bool answered = false;
    while (!queue_.empty()) {
      ImportPiece& next = queue_.front();
      ImportJob& job = *next.job;
      if (!next.removal && stopped(job)) {
        --job.queued;
        --job.open;
        queue_.pop_front();
        answered = true;
        continue;
      }
      if (light && next.last) break;
      if (!pieces.empty() && bytes + next.bytes > kTransactionBytes) break;
      if (taken > 0 && round_bytes + next.bytes > kRoundBytes) break;
      if (!next.removal) --job.queued;
      bytes += next.bytes;
      round_bytes += next.bytes;
      pieces.push_back(std::move(next));
      queue_.pop_front();
      ++taken;
    }
    if (answered || taken > 0) changed_.notify_all();
    return taken;
  }

  /// One transaction: what waits now, then what comes while it has room.
  /// Answers the chunk text committed.
  size_t run_transaction(const sqlite::Connection& db, ChunkInserts& inserts) {
    std::vector<ImportPiece> pieces;
    pieces.reserve(64);
    size_t bytes = 0;
    {
      std::lock_guard lock(mutex_);
      take_locked(pieces, bytes, false);
    }
    if (pieces.empty()) return 0;
    const bool full = std::any_of(pieces.begin(), pieces.end(), [](const ImportPiece& piece) { return piece.last; });
    // A finished document must be on the disk before it is answered, not
    // before the write lock is let go: synced inside the commit, the whole
    // log written since the last sync held the window's writes up to a
    // quarter of a second.
    const bool sync_after = full && wal_;
    const auto started = Clock::now();
    std::optional<std::string> failure;
    std::optional<sqlite::Savepoint> transaction;
    if (auto begun = sqlite::Savepoint::begin(
            db, full && !sync_after ? sqlite::Durability::Full : sqlite::Durability::Light);
        begun.ok()) {
      transaction.emplace(begun.take_value());
    } else {
      failure = begun.error();
    }
    const int64_t now = util::now_ms();
    size_t written = 0;
    std::vector<sqlite::PreparedTextSet> tokens;
    while (!failure) {
      std::vector<ImportPiece*> batch;
      for (size_t i = written; i < pieces.size(); ++i) batch.push_back(&pieces[i]);
      tokens.emplace_back();
      if (auto status = write_batch(db, inserts, batch, now, tokens.back()); !status.ok()) {
        failure = status.error();
        break;
      }
      written = pieces.size();
      if (bytes >= kTransactionBytes || Clock::now() - started >= kTransactionTime) break;
      std::lock_guard lock(mutex_);
      if (take_locked(pieces, bytes, !full) == 0) break;
    }
    if (!failure) {
      if (auto committed = transaction->commit(); !committed.ok()) failure = committed.error();
    }
    transaction.reset();  // rolls back what was not committed
    if (!failure) after_commit(db);
    if (failure) {
      recover(db, inserts, pieces, *failure);
    } else {
      if (sync_after) sync_finished(db, pieces);
      for (ImportPiece& piece : pieces) committed(piece);
    }
    answer(pieces, tokens);
    return failure ? 0 : bytes;
  }

  /// Syncs the log after a commit that finished documents. Should the disk
  /// fail there, their rows are kept but their imports fail: the user must
  /// not be told a document is kept that may not survive a power cut.
  void sync_finished(const sqlite::Connection& db, const std::vector<ImportPiece>& pieces) {
    auto synced = sqlite::sync_write_ahead_log(db);
    if (synced.ok()) return;
    logs::error("knowledge", "an import could not be put on the disk: " + synced.error());
    std::lock_guard lock(mutex_);
    for (const ImportPiece& piece : pieces) {
      if (piece.last && !piece.job->error) piece.job->error = synced.error();
    }
  }

  /// After the commit of `piece`: its document's row is written, and a
  /// finished document gets its answer.
  void committed(const ImportPiece& piece) {
    ImportJob& job = *piece.job;
    if (job.inserted) {
      job.inserted = false;
      job.written = true;
    }
    if (piece.removal || !piece.last) return;
    KnowledgeDocument document = stored_document(job, piece);
    std::lock_guard lock(mutex_);
    job.done = true;
    job.stored = std::move(document);
  }

  /// The document as load_document reads it right after the commit of its
  /// last piece, from what was written: every chunk of it is enabled and
  /// has its file path as source, and every row has the document's time.
  static KnowledgeDocument stored_document(const ImportJob& job, const ImportPiece& last) {
    const DocumentRow& row = job.row;
    KnowledgeDocument document;
    document.id = row.id;
    document.knowledge_base_id = row.knowledge_base_id;
    document.title = row.title;
    document.file_name = row.file_name;
    document.file_path = row.file_path;
    document.chunk_count = static_cast<int64_t>(last.first + last.chunks.size());
    // A "web" document without an address takes its chunks' least source.
    if (row.file_type == "web" && document.chunk_count > 0) document.source_url = row.file_path;
    document.file_type = row.file_type;
    document.status = last.status;
    document.error = last.error;
    document.retrieval_enabled = document.chunk_count > 0;
    document.created_at = job.now;
    document.updated_at = job.now;
    document.cut_reason = row.cut_reason;
    document.pages_read = row.pages_read;
    document.page_count = row.page_count;
    return document;
  }

  /// The transaction over `pieces` failed with `failure` and was taken back:
  /// each document is written again alone, so only the one whose rows fail
  /// gets the error, and loses what it committed before.
  void recover(const sqlite::Connection& db, ChunkInserts& inserts, std::vector<ImportPiece>& pieces,
               const std::string& failure) {
    std::vector<ImportJob*> jobs;
    for (ImportPiece& piece : pieces) {
      piece.job->inserted = false;
      if (std::find(jobs.begin(), jobs.end(), piece.job.get()) == jobs.end()) jobs.push_back(piece.job.get());
    }
    for (ImportJob* job : jobs) {
      std::vector<ImportPiece*> own;
      bool cancelled = false;
      for (ImportPiece& piece : pieces) {
        if (piece.job.get() != job) continue;
        own.push_back(&piece);
        cancelled = cancelled || piece.removal;
      }
      // A cancelled document has only its removal left to do.
      if (cancelled) std::erase_if(own, [](const ImportPiece* piece) { return !piece->removal; });
      Status alone = jobs.size() == 1 && !cancelled ? Status(fail(failure)) : write_alone(db, inserts, own);
      if (alone.ok()) {
        for (ImportPiece* piece : own) committed(*piece);
        continue;
      }
      if (cancelled) {
        logs::warn("knowledge", "a cancelled import's rows were not removed: " + alone.error());
        continue;
      }
      job->inserted = false;
      if (job->written && !delete_alone(db, job->row.id)) {
        logs::warn("knowledge", "a failed import's rows were not removed");
      }
      std::lock_guard lock(mutex_);
      if (!job->error) job->error = alone.error();
    }
  }

  static Status write_alone(const sqlite::Connection& db, ChunkInserts& inserts, const std::vector<ImportPiece*>& own) {
    const bool full = std::any_of(own.begin(), own.end(), [](const ImportPiece* piece) { return piece->last; });
    auto transaction = TRY(sqlite::Savepoint::begin(db, full ? sqlite::Durability::Full : sqlite::Durability::Light));
    sqlite::PreparedTextSet tokens;  // none left: FTS5 cuts the words again
    TRY(write_batch(db, inserts, own, util::now_ms(), tokens));
    return transaction.commit();
  }

  static bool delete_alone(const sqlite::Connection& db, const std::string& id) {
    auto transaction = sqlite::Savepoint::begin(db);
    return transaction.ok() && delete_document(db, id).ok() && transaction->commit().ok();
  }

  /// Answers `pieces`, giving their texts and the transaction's `tokens`
  /// back to their importing threads to free.
  void answer(std::vector<ImportPiece>& pieces, std::vector<sqlite::PreparedTextSet>& tokens) {
    std::lock_guard lock(mutex_);
    for (ImportPiece& piece : pieces) {
      ImportJob& job = *piece.job;
      if (!piece.chunks.empty() || !tokens.empty()) {
        SpentPiece& spent = job.spent.emplace_back();
        spent.chunks = std::move(piece.chunks);
        spent.ids = std::move(piece.ids);
        if (!tokens.empty()) {
          spent.tokens = std::move(tokens.back());
          tokens.pop_back();
        }
      }
      --job.open;
    }
    changed_.notify_all();
  }

  void fail_queued_locked(const std::string& error) {
    for (auto& piece : queue_) {
      ImportJob& job = *piece.job;
      if (!job.error && !piece.removal) job.error = error;
      if (!piece.removal) --job.queued;
      --job.open;
    }
    queue_.clear();
    changed_.notify_all();
  }

  const fs::path file_;
  ImportCheckpointer checkpointer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ImportPiece> queue_;
  bool running_ = false;
  int log_pages_ = 0;  // pages in the write-ahead log at the writer's last commit
  bool wal_ = false;   // the writer's connection keeps a write-ahead log
};

namespace {

ImportWriter& writer_for(const fs::path& file) {
  // Never destroyed: a writer's thread may still wait out its idle time
  // while the process ends.
  static auto* mutex = new std::mutex();
  static auto* writers = new std::map<fs::path, std::unique_ptr<ImportWriter>>();
  std::lock_guard lock(*mutex);
  auto& writer = (*writers)[file];
  if (!writer) writer = std::make_unique<ImportWriter>(file);
  return *writer;
}

}  // namespace

DocumentImport::DocumentImport(const fs::path& database_file, DocumentRow document, size_t batch_bytes)
    : writer_(&writer_for(database_file)),
      job_(std::make_shared<ImportJob>(std::move(document))),
      batch_bytes_(batch_bytes) {}

DocumentImport::~DocumentImport() { cancel(); }

bool DocumentImport::add(std::string chunk) {
  if (closed_ || failed_) return false;
  if (!gathered_.empty() && gathered_bytes_ + chunk.size() > batch_bytes_ && !send(false)) return false;
  gathered_bytes_ += chunk.size();
  gathered_.push_back(std::move(chunk));
  return true;
}

bool DocumentImport::send(bool last, std::string status, std::string error) {
  ImportPiece piece;
  piece.job = job_;
  piece.first = first_;
  piece.chunks = std::exchange(gathered_, {});
  piece.bytes = std::exchange(gathered_bytes_, 0);
  piece.last = last;
  piece.status = std::move(status);
  piece.error = std::move(error);
  first_ += piece.chunks.size();
  if (!piece.chunks.empty()) {
    piece.ids.reserve(piece.chunks.size());
    std::vector<std::string_view> texts{job_->row.title, job_->row.file_path};
    for (const std::string& chunk : piece.chunks) {
      piece.ids.push_back(ids::new_time_ordered_id("chunk"));
      texts.push_back(chunk);
    }
    piece.tokens = sqlite::prepare_texts(texts);
  }
  if (!writer_->push(std::move(piece))) {
    failed_ = true;
    return false;
  }
  return true;
}

Result<KnowledgeDocument> DocumentImport::finish(std::string status, std::string error) {
  if (closed_) return fail(kImportCancelled);
  closed_ = true;
  if (!failed_) send(true, std::move(status), std::move(error));
  return writer_->result(*job_);
}

void DocumentImport::cancel() {
  if (closed_) return;
  closed_ = true;
  writer_->cancel(job_);
}

Status store_document(const fs::path& database_file, const DocumentRow& document,
                      const std::vector<std::string>& chunks, size_t batch_bytes) {
  DocumentImport import(database_file, document, batch_bytes);
  for (const std::string& chunk : chunks) {
    if (!import.add(chunk)) break;
  }
  auto stored = import.finish(document.status, document.error);
  if (!stored.ok()) return stored.take_error();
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
