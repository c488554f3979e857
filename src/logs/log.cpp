// The log writer: the process-wide log path cell, the writer thread that
// stores the entries in order on its own connection, the write counter, and
// the standard-error helpers of the call sites.
#include "logs/log.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace logs {

namespace {

std::atomic<uint64_t> written_entries{0};
std::atomic<size_t> queue_capacity{kQueueCapacity};

// Invalid UTF-8 is replaced first so that the character limit and every later
// reader of the table see one well-formed text.
std::string stored_message(std::string_view level, std::string_view message) {
  std::string text = redact(text::to_valid_utf8(message));
  if (level != "ERROR" || text::char_count(text) <= kErrorMaxChars) return text;
  std::string cut = text::take_chars(text, kErrorMaxChars);
  cut.append(kTruncatedMark);
  return cut;
}

/// One row as it will be stored; everything but the id is fixed by the call.
struct Entry {
  uint64_t number = 0;
  std::string level;
  std::string area;
  std::string message;
  int64_t created_at = 0;
};

/// The one thread that stores rows. Callers only take its queue's lock for a
/// push; the database is touched by the writer alone.
///
/// Invariants: entries are stored in the order of their numbers; every
/// number up to `settled_` is stored or dropped; `dropped_` counts entries
/// refused since the last report, all of them later than everything queued.
class Writer {
 public:
  explicit Writer(std::filesystem::path path) : path_(std::move(path)) {}

  /// Starts the writer thread; without one, every entry is dropped (the
  /// standard-error lines remain).
  void start() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "[KR::boot ERROR] no log writer thread (%s): entries stay on standard error\n", e.what());
      std::lock_guard lock(mutex_);
      running_ = false;
    }
  }

  /// Queues `entry` (numbering it) or, when the queue is full, drops and
  /// counts it. Never waits for the database.
  void hand_over(Entry entry) {
    std::unique_lock lock(mutex_);
    entry.number = ++handed_;
    if (running_ && queue_.size() < queue_capacity.load()) {
      queue_.push_back(std::move(entry));
      lock.unlock();
      wake_.notify_one();
      return;
    }
    // Refused. No wake for a drop alone: a running writer has a full queue to
    // take, and it reports the drops right behind it.
    ++dropped_;
    if (queue_.empty() && !busy_) {
      settled_ = handed_;
      lock.unlock();
      settled_changed_.notify_all();
    }
  }

  /// Waits up to `limit` until everything handed over so far is settled.
  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const uint64_t target = handed_;
    return settled_changed_.wait_for(lock, limit, [&] { return settled_ >= target; });
  }

 private:
  // The writer thread: stores batch after batch, for the life of the process.
  void loop() {
    pthread_setname_np(pthread_self(), "log-writer");
    for (;;) {
      std::deque<Entry> batch;
      uint64_t dropped = 0;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        // The whole queue at once: the entries dropped so far all came after
        // it, so their report goes right behind it.
        batch.swap(queue_);
        dropped = std::exchange(dropped_, 0);
        busy_ = true;
      }
      const uint64_t last_number = batch.back().number;
      store(std::move(batch), dropped);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
        settled_ = queue_.empty() ? handed_ : last_number;
      }
      settled_changed_.notify_all();
    }
  }

  // Stores a batch in one transaction when it can (one disk sync for a
  // burst), after the entries an earlier batch could not store, then applies
  // the table's rules once for the whole batch. When nothing can be stored
  // (no connection, no table yet on a new database, a failing disk) the
  // entries wait for the next batch, up to kRetryCapacity; past that, and
  // when an entry fails where others succeed, they are counted, and one WARN
  // row says how many were lost and why, where they would have been.
  void store(std::deque<Entry> batch, uint64_t dropped) {
    std::deque<Entry> pending = std::exchange(retry_, {});
    const size_t retried = pending.size();
    const int64_t now = batch.back().created_at;
    for (Entry& entry : batch) pending.push_back(std::move(entry));
    if (!open_connection()) {
      keep_for_retry(std::move(pending));
      dropped_before_ += dropped;
      return;
    }
    dropped += std::exchange(dropped_before_, 0);
    const bool grouped = pending.size() + (dropped > 0 ? 1 : 0) + (lost_ > 0 ? 1 : 0) > 1 &&
                         connection_->exec_batch("BEGIN IMMEDIATE").ok();
    const uint64_t written_before = written_entries.load();
    std::deque<Entry> failed;
    bool lost_reported = false;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i == retried && lost_ > 0) {
        lost_reported = insert(Entry{0, "WARN", "boot",
                                     std::to_string(lost_) + " log entries could not be stored: " + failure_, now})
                            .ok();
      }
      if (Status stored = insert(pending[i]); !stored.ok()) {
        failed.push_back(pending[i]);
        failure_ = stored.error();
      }
    }
    if (dropped > 0) {
      (void)insert(Entry{0, "WARN", "boot",
                         std::to_string(dropped) + " log entries were dropped: the log writer fell behind", now});
    }
    if (grouped && !connection_->exec_batch("COMMIT").ok()) {
      (void)connection_->exec_batch("ROLLBACK");
      failure_ = "the log's transaction could not be committed";
      failed = std::move(pending);
      lost_reported = false;
      dropped_before_ += dropped;
    }
    if (lost_reported) lost_ = 0;
    if (!failed.empty() && failed.size() < pending.size()) {
      // Others were stored: the failure is the entry's own and would repeat.
      lost_ += failed.size();
      failed.clear();
    }
    if (!failed.empty()) {
      keep_for_retry(std::move(failed));
      // A connection that failed may stay broken (a file replaced, an I/O
      // error): the next batch opens a fresh one.
      connection_.reset();
      return;
    }
    // The age rule when this batch carried the count past a multiple of
    // kAgeStepEvery; the count rule (which counts the table) once per batch.
    const bool age_step = written_entries.load() / kAgeStepEvery > written_before / kAgeStepEvery;
    (void)prune_app_logs(*connection_, age_step, now);
  }

  bool open_connection() {
    if (connection_) return true;
    auto opened = sqlite::Connection::open(path_.string(), {.foreign_keys = false, .busy_timeout_ms = kLogBusyTimeoutMs});
    if (!opened.ok()) {
      failure_ = opened.error();
      return false;
    }
    connection_.emplace(std::move(opened).value());
    // A batch's commit does not wait for the disk: it would hold the
    // database's write lock for a sync while a send waits to store its
    // message. The write-ahead log keeps the rows if the program ends;
    // the program's next full commit syncs them with its own.
    (void)connection_->exec_batch("PRAGMA synchronous = NORMAL");
    return true;
  }

  // One row; the write counter counts the rows stored.
  Status insert(const Entry& entry) {
    auto inserted = connection_->execute(
        "INSERT INTO app_logs (id, level, area, message, detail, source, request_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, '', 'backend', NULL, ?5)",
        ids::new_prefixed_id("log"), entry.level, entry.area, entry.message, entry.created_at);
    if (!inserted.ok()) return Error{inserted.error()};
    written_entries.fetch_add(1);
    return {};
  }

  void keep_for_retry(std::deque<Entry> entries) {
    for (Entry& entry : entries) {
      if (retry_.size() < kRetryCapacity) {
        retry_.push_back(std::move(entry));
      } else {
        ++lost_;
      }
    }
  }

  const std::filesystem::path path_;
  std::optional<sqlite::Connection> connection_;  // the writer thread's own
  // The writer thread's own (no lock): entries waiting to be stored again,
  // entries lost since the last report and the last reason, and drops whose
  // report could not be stored yet.
  std::deque<Entry> retry_;
  uint64_t lost_ = 0;
  std::string failure_;
  uint64_t dropped_before_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_changed_;
  std::deque<Entry> queue_;
  uint64_t handed_ = 0;
  uint64_t settled_ = 0;
  uint64_t dropped_ = 0;
  bool busy_ = false;
  bool running_ = true;
};

// Set once during setup, then read lock-free by every caller.
struct PathCell {
  std::once_flag once;
  std::atomic<Writer*> writer{nullptr};
};

PathCell& path_cell() {
  // Never destroyed, nor is its writer: a detached job may still log a line
  // while the process's static objects are being torn down.
  static auto* cell = new PathCell();
  return *cell;
}

Writer* writer() { return path_cell().writer.load(std::memory_order_acquire); }

void emit_line(std::string_view level, std::string_view area, std::string_view message) {
  std::string line = "[KR::";
  line.append(area).append(" ").append(level).append("] ").append(redact(message)).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  write(level, area, message);
}

}  // namespace

void set_log_path(const std::filesystem::path& path) {
  PathCell& cell = path_cell();
  std::call_once(cell.once, [&] {
    auto* created = new Writer(path);
    created->start();
    cell.writer.store(created, std::memory_order_release);
    // A process that ends through exit() (tests, tools) stores what it
    // logged before its static objects go; the window program flushes itself.
    std::atexit([] { (void)flush(kExitFlushWait); });
  });
}

std::string normalize_level(std::string_view level) {
  std::string upper = text::ascii_upper(text::trim_view(level));
  if (upper == "WARN" || upper == "WARNING") return "WARN";
  if (upper == "ERROR") return "ERROR";
  return "INFO";
}

uint64_t entries_written() { return written_entries.load(); }

void set_queue_capacity_for_testing(size_t capacity) {
  queue_capacity.store(capacity == 0 ? kQueueCapacity : capacity);
}

void write(std::string_view level, std::string_view area, std::string_view message) {
  Writer* target = writer();
  if (target == nullptr) return;
  std::string normalized = normalize_level(level);
  std::string_view trimmed_area = text::trim_view(area);
  std::string_view trimmed_message = text::trim_view(message);
  if (trimmed_area.empty() || trimmed_message.empty()) return;
  Entry entry;
  entry.message = stored_message(normalized, trimmed_message);
  entry.level = std::move(normalized);
  entry.area = std::string(trimmed_area);
  entry.created_at = util::now_ms();
  target->hand_over(std::move(entry));
}

bool flush(std::chrono::milliseconds limit) {
  Writer* target = writer();
  return target == nullptr || target->flush(limit);
}

void info(Area area, std::string_view message) { emit_line("INFO", area.name(), message); }
void warn(Area area, std::string_view message) { emit_line("WARN", area.name(), message); }
void error(Area area, std::string_view message) { emit_line("ERROR", area.name(), message); }

}  // namespace logs
