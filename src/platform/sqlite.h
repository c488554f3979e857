// A thin RAII layer over SQLite: connections, prepared statements with
// numbered parameters, and transactions. Errors carry SQLite's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

/// Text of the error returned when a single-row query finds nothing.
inline constexpr const char* kNoRows = "Query returned no rows";

struct Null {};
inline constexpr Null null{};

class Connection;

/// A prepared statement. Parameters are numbered from 1; columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::string_view text);
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, int64_t number);
  Status bind(int index, int number) { return bind(index, static_cast<int64_t>(number)); }
  Status bind(int index, double number);
  Status bind(int index, bool flag) { return bind(index, static_cast<int64_t>(flag ? 1 : 0)); }
  Status bind(int index, Null);
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, null);
    return bind(index, *value);
  }

  template <class... Params>
  Status bind_all(const Params&... params) {
    int index = 0;
    Status status;
    ((status.ok() ? (void)(status = bind(++index, params)) : (void)0), ...);
    return status;
  }

  /// Advances one row: true when a row is ready, false when done.
  Result<bool> step();
  /// Steps until done; for statements that return no rows.
  Status run();
  void reset();

  int column_count() const;
  bool is_null(int column) const;
  int64_t column_int(int column) const;
  double column_double(int column) const;
  /// Column text as stored; NULL gives "".
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;
  /// Column bytes as stored, valid until the next step, reset or read of
  /// the same column; NULL gives an empty view.
  std::string_view column_blob(int column) const;
  std::optional<int64_t> column_optional_int(int column) const;

  /// Strict readers for row mappers that must refuse a value of another
  /// storage type (NULL included): the error names the type, index and column,
  /// e.g. "Invalid column type Integer at index: 0, name: id".
  Result<std::string> checked_text(int column) const;
  Result<int64_t> checked_int(int column) const;
  /// A REAL column, or an INTEGER one taken as its floating-point value.
  Result<double> checked_real(int column) const;

  /// The strict readers for a column that may hold NULL: NULL gives none,
  /// any other storage type than the one wanted fails with the same text as
  /// the readers above.
  Result<std::optional<std::string>> checked_optional_text(int column) const;
  Result<std::optional<int64_t>> checked_optional_int(int column) const;
  Result<std::optional<double>> checked_optional_real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error() const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

/// For a writer that holds the database's write lock for long stretches
/// (an import): when a connection of this process waited for a lock in the
/// last few milliseconds, sleeps longer than such a wait's longest pause so
/// the waiter gets the lock before the next stretch begins. Without it the
/// long writer takes the lock again within microseconds of letting it go
/// and a short write can wait through several stretches. Answers whether
/// it stood aside.
bool stand_aside_for_waiting_writers();

struct OpenOptions {
  bool foreign_keys = true;
  int busy_timeout_ms = 5000;
  /// Opens an existing file for reading only: nothing done through the
  /// connection can change it (a missing file fails instead of being made).
  bool read_only = false;
  /// With read_only: the file is taken as unchanging, so SQLite makes no
  /// lock, journal or shared-memory files beside it either. Only sound when
  /// nothing else writes it and it has no write-ahead log waiting.
  bool immutable = false;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  /// Opens read-write, creating the file (or, asked to, an existing file read-only), extended
  /// result codes on, no per-connection mutex (the owner serialises use), busy time-out applied,
  /// the word tokenizer of the full-text index registered and, unless turned off, foreign keys
  /// enforced.
  static Result<Connection> open(const std::string& path, OpenOptions options = {});

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  Result<Statement> prepare(std::string_view sql) const;
  /// Runs one or more statements with no parameters.
  Status exec_batch(std::string_view sql) const;

  /// Runs one statement with the given parameters to completion; returns the
  /// number of changed rows.
  template <class... Params>
  Result<int64_t> execute(std::string_view sql, const Params&... params) const {
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    TRY(stmt.run());
    return changes();
  }

  /// First row mapped by `map`; no row gives kNoRows.
  template <class Map, class... Params>
  auto query_row(std::string_view sql, Map map, const Params&... params) const
      -> Result<std::invoke_result_t<Map, const Statement&>> {
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    bool has_row = TRY(stmt.step());
    if (!has_row) return fail(kNoRows);
    return map(static_cast<const Statement&>(stmt));
  }

  /// First row mapped by `map`, or nullopt when there is none.
  template <class Map, class... Params>
  auto query_optional(std::string_view sql, Map map, const Params&... params) const
      -> Result<std::optional<std::invoke_result_t<Map, const Statement&>>> {
    using Row = std::invoke_result_t<Map, const Statement&>;
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    bool has_row = TRY(stmt.step());
    if (!has_row) return std::optional<Row>{};
    return std::optional<Row>(map(static_cast<const Statement&>(stmt)));
  }

  /// Every row mapped by `map`.
  template <class Map, class... Params>
  auto query_all(std::string_view sql, Map map, const Params&... params) const
      -> Result<std::vector<std::invoke_result_t<Map, const Statement&>>> {
    std::vector<std::invoke_result_t<Map, const Statement&>> rows;
    auto stmt = TRY(prepare(sql));
    TRY(stmt.bind_all(params...));
    while (TRY(stmt.step())) rows.push_back(map(static_cast<const Statement&>(stmt)));
    return rows;
  }

  template <class... Params>
  Result<int64_t> query_int(std::string_view sql, const Params&... params) const {
    return query_row(sql, [](const Statement& s) { return s.column_int(0); }, params...);
  }

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  std::string error_message() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

/// BEGIN on creation; ROLLBACK on destruction unless commit() succeeded.
/// IMMEDIATE unless told otherwise: other connections of the program write
/// to the file (the log writer, imports), and a deferred transaction that
/// read before its first write fails at once with "database is locked" when
/// one of them committed in between, without waiting. A read-only snapshot
/// passes "BEGIN DEFERRED" so it never holds the write lock.
class Transaction {
 public:
  static Result<Transaction> begin(const Connection& connection, std::string_view mode = "BEGIN IMMEDIATE");
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(const Connection* connection) : connection_(connection) {}
  const Connection* connection_;
};

}  // namespace sqlite
