// Plain connections lent for reading beside the shared one. With the
// write-ahead log a reader sees one committed state of the whole database
// inside its own transaction while the shared connection goes on writing, so
// a long read never holds the shared connection's lock. The connections are
// kept for the next loan (a new one costs an open and a schema read).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"
#include "platform/sqlite.h"

namespace db {

/// How many unused reading connections are kept per database file.
inline constexpr size_t kKeptReadConnections = 4;

/// A connection on loan; it goes back to the pool when the loan ends (one
/// whose transaction is still open is closed instead). Used by one thread.
class LentConnection {
 public:
  LentConnection(LentConnection&& other) noexcept = default;
  LentConnection& operator=(LentConnection&&) = delete;
  LentConnection(const LentConnection&) = delete;
  ~LentConnection();

  const sqlite::Connection& operator*() const { return *connection_; }
  const sqlite::Connection* operator->() const { return &*connection_; }

 private:
  friend Result<LentConnection> lend_read_connection(const std::filesystem::path& db_file);
  LentConnection(std::filesystem::path db_file, sqlite::Connection connection)
      : db_file_(std::move(db_file)), connection_(std::move(connection)) {}
  std::filesystem::path db_file_;
  std::optional<sqlite::Connection> connection_;
};

/// A plain connection (db::open_plain_connection) of `db_file` from the
/// pool, or a new one. Fails with SQLite's text.
Result<LentConnection> lend_read_connection(const std::filesystem::path& db_file);

}  // namespace db
