#include "platform/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fts_rank.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/sqlite_savepoint.h"
#include "platform/sqlite_statement_cache.h"

namespace sqlite {

namespace {

Error error_of(sqlite3* db, int code) {
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && *message != '\0') return fail(message);
  }
  return fail(sqlite3_errstr(code));
}

/// "file:<path>?mode=ro&immutable=1" with the path's bytes escaped as a URI
/// path needs ("?", "#" and "%" would otherwise end or change it).
std::string immutable_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
      continue;
    }
    uri.push_back('%');
    uri.push_back(kHex[c >> 4]);
    uri.push_back(kHex[c & 0xF]);
  }
  return uri + "?mode=ro&immutable=1";
}

/// The busy handler of every connection: waits for a lock another
/// connection holds, for `timeout_ms` in all. SQLite's own handler sleeps
/// 1, 2, 5, 10 ms and on, so a writer that waited for a commit of a fraction
/// of a millisecond (the log writer's, a run step's) lost several; this one
/// starts at 50 microseconds and doubles up to 2 ms, so a short hold costs
/// about as long as it lasts.
constexpr int64_t kFirstBusySleepUs = 50;
constexpr int64_t kLongestBusySleepUs = 2000;

int64_t busy_sleep_us(int attempt) {
  int64_t sleep = kFirstBusySleepUs;
  for (int n = 0; n < attempt && sleep < kLongestBusySleepUs; ++n) sleep *= 2;
  return std::min(sleep, kLongestBusySleepUs);
}

/// When a connection last waited for a lock, in steady-clock microseconds.
std::atomic<int64_t> last_busy_wait_us{0};

int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int wait_when_busy(void* timeout, int attempt) {
  last_busy_wait_us.store(steady_now_us(), std::memory_order_relaxed);
  const int64_t limit_us = static_cast<int64_t>(reinterpret_cast<intptr_t>(timeout)) * 1000;
  int64_t waited_us = 0;
  for (int n = 0; n < attempt; ++n) waited_us += busy_sleep_us(n);
  if (waited_us >= limit_us) return 0;
  const int64_t sleep = std::min(busy_sleep_us(attempt), limit_us - waited_us);
  std::this_thread::sleep_for(std::chrono::microseconds(sleep));
  return 1;
}

}  // namespace

bool stand_aside_for_waiting_writers() {
  // A waiter sleeps at most kLongestBusySleepUs between its tries, so one
  // that is still waiting has tried within that long.
  if (steady_now_us() - last_busy_wait_us.load(std::memory_order_relaxed) > 2 * kLongestBusySleepUs) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(kLongestBusySleepUs + kLongestBusySleepUs / 2));
  return true;
}

namespace {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Each connection keeps its prepared statements for reuse, keyed by their SQL
// text: a statement that is done with goes back reset and unbound (so it
// holds no snapshot and no value), and the next prepare of the same text
// takes it instead of compiling it again. The texts handed back longest ago
// are dropped first. A connection is used by one thread at a time (its owner
// serialises use, as the shared connection's lock does); the cache has a lock
// of its own, so a statement may also end after its owner let go.
class StatementCache {
 public:
  /// An unused statement of exactly this text, or null.
  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(sql);
    if (found == entries_.end() || found->second.idle.empty()) return nullptr;
    sqlite3_stmt* stmt = found->second.idle.back();
    found->second.idle.pop_back();
    --idle_count_;
    return stmt;
  }

  /// Keeps a statement that is done with, under the text it was compiled
  /// from; finalises what no longer fits.
  void give_back(sqlite3_stmt* stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    const char* sql = sqlite3_sql(stmt);
    std::vector<sqlite3_stmt*> dropped;
    {
      std::lock_guard lock(mutex_);
      if (sql == nullptr) {
        dropped.push_back(stmt);
      } else {
        auto [entry, added] = entries_.try_emplace(std::string(sql));
        if (added) {
          ages_.push_front(entry->first);
        } else {
          ages_.splice(ages_.begin(), ages_, entry->second.age);
        }
        entry->second.age = ages_.begin();
        entry->second.idle.push_back(stmt);
        ++idle_count_;
        while (idle_count_ > kMaxCachedStatements) {
          auto oldest = entries_.find(ages_.back());
          idle_count_ -= oldest->second.idle.size();
          dropped.insert(dropped.end(), oldest->second.idle.begin(), oldest->second.idle.end());
          ages_.pop_back();
          entries_.erase(oldest);
        }
      }
    }
    for (sqlite3_stmt* old : dropped) sqlite3_finalize(old);
  }

  /// Finalises every unused statement.
  void clear() {
    std::lock_guard lock(mutex_);
    for (auto& [sql, entry] : entries_) {
      for (sqlite3_stmt* stmt : entry.idle) sqlite3_finalize(stmt);
    }
    entries_.clear();
    ages_.clear();
    idle_count_ = 0;
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return idle_count_;
  }

 private:
  struct Entry {
    std::vector<sqlite3_stmt*> idle;
    std::list<std::string>::iterator age;
  };
  std::mutex mutex_;
  size_t idle_count_ = 0;
  std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
  std::list<std::string> ages_;  // newest first
};

// The caches by connection handle: a statement knows only its handle.
struct Caches {
  std::mutex mutex;
  std::unordered_map<sqlite3*, std::shared_ptr<StatementCache>> by_handle;
};

Caches& caches() {
  // Never destroyed: a statement may end while the process exits.
  static auto* all = new Caches();
  return *all;
}

std::shared_ptr<StatementCache> cache_of(sqlite3* db) {
  if (db == nullptr) return nullptr;
  Caches& all = caches();
  std::lock_guard lock(all.mutex);
  auto found = all.by_handle.find(db);
  return found == all.by_handle.end() ? nullptr : found->second;
}

void open_cache(sqlite3* db) {
  Caches& all = caches();
  std::lock_guard lock(all.mutex);
  all.by_handle[db] = std::make_shared<StatementCache>();
}

/// Closes a handle: its unused statements are finalised first; a statement
/// still out finds no cache and is finalised when it ends (close_v2 waits).
void close_handle(sqlite3* db) {
  if (db == nullptr) return;
  std::shared_ptr<StatementCache> cache;
  {
    Caches& all = caches();
    std::lock_guard lock(all.mutex);
    auto found = all.by_handle.find(db);
    if (found != all.by_handle.end()) {
      cache = std::move(found->second);
      all.by_handle.erase(found);
    }
  }
  if (cache) cache->clear();
  sqlite3_close_v2(db);
}

void release_statement(sqlite3* db, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  if (auto cache = cache_of(db)) {
    cache->give_back(stmt);
  } else {
    sqlite3_finalize(stmt);
  }
}

}  // namespace

size_t cached_statements(const Connection& connection) {
  auto cache = cache_of(connection.handle());
  return cache ? cache->size() : 0;
}

// ---- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release_statement(db_, stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release_statement(db_, stmt_); }

Error Statement::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Status Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Status Statement::bind(int index, int64_t number) {
  int rc = sqlite3_bind_int64(stmt_, index, number);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Status Statement::bind(int index, double number) {
  int rc = sqlite3_bind_double(stmt_, index, number);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Status Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(db_, rc);
}

Status Statement::run() {
  for (;;) {
    bool row = TRY(step());
    if (!row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::column_blob(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  if (bytes == nullptr) return {};
  return std::string_view(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

std::optional<int64_t> Statement::column_optional_int(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int(column);
}

namespace {

const char* storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

Error column_type_error(sqlite3_stmt* stmt, int column) {
  const char* name = sqlite3_column_name(stmt, column);
  return fail(std::string("Invalid column type ") + storage_type_name(sqlite3_column_type(stmt, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name != nullptr ? name : ""));
}

}  // namespace

Result<std::string> Statement::checked_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return column_type_error(stmt_, column);
  return column_text(column);
}

Result<int64_t> Statement::checked_int(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return column_type_error(stmt_, column);
  return column_int(column);
}

Result<double> Statement::checked_real(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_type_error(stmt_, column);
  return column_double(column);
}

Result<std::optional<std::string>> Statement::checked_optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(checked_text(column)));
}

Result<std::optional<int64_t>> Statement::checked_optional_int(int column) const {
  if (is_null(column)) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(checked_int(column)));
}

Result<std::optional<double>> Statement::checked_optional_real(int column) const {
  if (is_null(column)) return std::optional<double>{};
  return std::optional<double>(TRY(checked_real(column)));
}

namespace {

// SQLite keeps a count of the memory it holds behind one lock for the whole
// process, taken at every allocation of every connection: runs started
// together (each call opens its own connection and writes its row) queued
// on it. Nothing here reads that count, so it is switched off, once, before
// the library is first used; a setting made after SQLite has started is
// refused and changes nothing.
void configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

}  // namespace

// ---- Connection ------------------------------------------------------------

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close_handle(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close_handle(db_); }

Result<Connection> Connection::open(const std::string& path, OpenOptions options) {
  if (path.find('\0') != std::string::npos) return fail("path contains a nul byte");
  configure_library_once();
  sqlite3* db = nullptr;
  int flags = (options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  std::string name = path;
  if (options.read_only && options.immutable) {
    flags |= SQLITE_OPEN_URI;
    name = immutable_uri(path);
  }
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return error;
  }
  open_cache(db);
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  if (options.busy_timeout_ms > 0) {
    sqlite3_busy_handler(db, wait_when_busy, reinterpret_cast<void*>(static_cast<intptr_t>(options.busy_timeout_ms)));
  } else {
    sqlite3_busy_timeout(db, options.busy_timeout_ms);
  }
  // Registered on every connection, not only those that search: a chunk
  // written on a connection without it would fail in the index trigger.
  TRY(register_word_tokenizer(db));
  TRY(register_rank_function(db));
  if (options.foreign_keys) TRY(connection.exec_batch("PRAGMA foreign_keys = ON"));
  return connection;
}

Result<Statement> Connection::prepare(std::string_view sql) const {
  if (auto cache = cache_of(db_)) {
    if (sqlite3_stmt* kept = cache->take(sql)) return Statement(db_, kept);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  if (stmt == nullptr) return fail("statement is empty");
  return Statement(db_, stmt);
}

Status Connection::exec_batch(std::string_view sql) const {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return fail(error);
  }
  return {};
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::string Connection::error_message() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no connection"; }

// ---- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(const Connection& connection, std::string_view mode) {
  TRY(connection.exec_batch(mode));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) (void)connection_->exec_batch("ROLLBACK");
}

Status Transaction::commit() {
  if (connection_ == nullptr) return fail("transaction already finished");
  auto status = connection_->exec_batch("COMMIT");
  if (status.ok()) connection_ = nullptr;
  return status;
}

// ---- Savepoint -------------------------------------------------------------

bool in_transaction(const Connection& connection) {
  return connection.is_open() && sqlite3_get_autocommit(connection.handle()) == 0;
}

namespace {

constexpr std::string_view kSynchronousLevels[] = {"PRAGMA synchronous = OFF", "PRAGMA synchronous = NORMAL",
                                                   "PRAGMA synchronous = FULL", "PRAGMA synchronous = EXTRA"};

void set_synchronous(const Connection& connection, int level) {
  if (level >= 0 && level < 4) (void)connection.exec_batch(kSynchronousLevels[level]);
}

}  // namespace

// A savepoint that opens the transaction itself begins it IMMEDIATE: a
// deferred one that reads first and writes later fails at once with "database
// is locked" when another connection committed in between, without waiting.
// The sync setting cannot change inside a transaction, so a light one lowers
// it first and puts it back once the transaction is over.
Result<Savepoint> Savepoint::begin(const Connection& connection, Durability durability) {
  if (in_transaction(connection)) {
    TRY(connection.exec_batch("SAVEPOINT veltrin_savepoint"));
    return Savepoint(&connection, -1, false);
  }
  int restore = -1;
  if (durability == Durability::Light) {
    const int64_t level = TRY(connection.query_int("PRAGMA synchronous"));
    if (level > 1) {
      restore = static_cast<int>(level);
      TRY(connection.exec_batch(kSynchronousLevels[1]));
    }
  }
  if (auto begun = connection.exec_batch("BEGIN IMMEDIATE"); !begun.ok()) {
    set_synchronous(connection, restore);
    return begun.take_error();
  }
  return Savepoint(&connection, restore, true);
}

Savepoint::~Savepoint() {
  if (connection_ == nullptr) return;
  if (outermost_) {
    (void)connection_->exec_batch("ROLLBACK");
  } else {
    (void)connection_->exec_batch("ROLLBACK TO veltrin_savepoint");
    (void)connection_->exec_batch("RELEASE veltrin_savepoint");
  }
  set_synchronous(*connection_, restore_);
}

// A log that a checkpoint copied back and a later writer started over is
// no loss: the checkpoint synced the database file before the log could
// start over.
Status sync_write_ahead_log(const Connection& connection) {
  auto mode = TRY(connection.query_row("PRAGMA journal_mode", [](const Statement& row) { return row.column_text(0); }));
  if (mode != "wal") return {};
  sqlite3_file* log = nullptr;
  if (const int rc = sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
      rc != SQLITE_OK) {
    return fail(std::string("could not reach the write-ahead log: ") + sqlite3_errstr(rc));
  }
  // A connection opens the log at its first read or write.
  if (log == nullptr || log->pMethods == nullptr) return fail("the write-ahead log is not open");
  if (const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) {
    return fail(std::string("could not sync the write-ahead log: ") + sqlite3_errstr(rc));
  }
  return {};
}

Status Savepoint::commit() {
  if (connection_ == nullptr) return fail("savepoint already finished");
  TRY(connection_->exec_batch(outermost_ ? "COMMIT" : "RELEASE veltrin_savepoint"));
  set_synchronous(*std::exchange(connection_, nullptr), std::exchange(restore_, -1));
  return {};
}

}  // namespace sqlite
