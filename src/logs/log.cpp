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
      std::fprintf(stderr, "[KR::logs ERROR] no log writer thread (%s): entries stay on standard error\n", e.what());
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
      store(batch, dropped);
      {
        std::lock_guard lock(mutex_);
        busy_ = false;
        settled_ = queue_.empty() ? handed_ : batch.back().number;
      }
      settled_changed_.notify_all();
    }
  }

  // Stores a batch in one transaction when it can (one disk sync for a
  // burst); each entry still gets its own insert and prune, as a lone entry
  // would.
  void store(const std::deque<Entry>& batch, uint64_t dropped) {
    if (!connection_) {
      auto opened = sqlite::Connection::open(path_.string(), {.foreign_keys = false, .busy_timeout_ms = kLogBusyTimeoutMs});
      if (!opened.ok()) return;  // these entries are lost; the next batch tries again
      connection_.emplace(std::move(opened).value());
      // A batch's commit does not wait for the disk: it would hold the
      // database's write lock for a sync while a send waits to store its
      // message. The write-ahead log keeps the rows if the program ends;
      // the program's next full commit syncs them with its own.
      (void)connection_->exec_batch("PRAGMA synchronous = NORMAL");
    }
    const bool grouped = batch.size() + (dropped > 0 ? 1 : 0) > 1 && connection_->exec_batch("BEGIN IMMEDIATE").ok();
    for (const Entry& entry : batch) store_one(entry);
    if (dropped > 0) {
      store_one(Entry{0, "WARN", "logs",
                      std::to_string(dropped) + " log entries were dropped: the log writer fell behind",
                      batch.back().created_at});
    }
    if (grouped && !connection_->exec_batch("COMMIT").ok()) (void)connection_->exec_batch("ROLLBACK");
  }

  // One entry the way a lone entry is stored: its insert, the write counter,
  // its prune. A failure loses only this entry.
  void store_one(const Entry& entry) {
    auto inserted = connection_->execute(
        "INSERT INTO app_logs (id, level, area, message, detail, source, request_id, created_at) "
        "VALUES (?1, ?2, ?3, ?4, '', 'backend', NULL, ?5)",
        ids::new_prefixed_id("log"), entry.level, entry.area, entry.message, entry.created_at);
    (void)inserted;  // a lost entry is not reported: the stderr line remains
    bool age_step = (written_entries.fetch_add(1) + 1) % kAgeStepEvery == 0;
    (void)prune_app_logs(*connection_, age_step, entry.created_at);
  }

  const std::filesystem::path path_;
  std::optional<sqlite::Connection> connection_;  // the writer thread's own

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

void info(std::string_view area, std::string_view message) { emit_line("INFO", area, message); }
void warn(std::string_view area, std::string_view message) { emit_line("WARN", area, message); }
void error(std::string_view area, std::string_view message) { emit_line("ERROR", area, message); }

}  // namespace logs
