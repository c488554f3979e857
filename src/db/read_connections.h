// Plain connections lent for reading beside the shared one. With the
// write-ahead log a reader sees one committed state of the whole database
// inside its own transaction while the shared connection goes on writing, so
// a long read never holds the shared connection's lock. The connections are
// kept for the next loan (a new one costs an open and a schema read).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/lock.h"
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

/// Runs `read` (connection -> Result<T>) for reads that walk a whole session:
/// on a lent reading connection of `db_file`, so the shared connection's
/// lock is not held meanwhile, or under that lock on `shared` when there is
/// no file (a state made without one). Fails with the lock's, the open's or
/// the read's text.
template <class Read>
auto read_beside(const std::filesystem::path& db_file, PoisonableMutex<sqlite::Connection>& shared, Read read)
    -> decltype(read(std::declval<const sqlite::Connection&>())) {
  if (db_file.empty()) {
    auto held = TRY(shared.lock());
    return read(*held);
  }
  auto lent = TRY(lend_read_connection(db_file));
  return read(*lent);
}

}  // namespace db
