// Savepoints, and commits that need not wait for the disk.
#pragma once

#include <utility>

#include "platform/result.h"
#include "platform/sqlite.h"

namespace sqlite {

/// Whether a transaction is open (the connection is not in autocommit).
bool in_transaction(const Connection& connection);

/// How much a commit waits for the disk.
enum class Durability {
  /// The connection's own setting (the program keeps "synchronous" FULL:
  /// every commit is on the disk before it returns).
  Full,
  /// Progress records that are rewritten moments later (run steps, the run
  /// record's times): the commit is not synced on its own. The write-ahead
  /// log keeps it when the program crashes or is killed; only a crash of the
  /// whole system can lose it, and the next full commit syncs it along with
  /// its own.
  Light,
};

/// A unit of writes kept by commit() and taken back on destruction otherwise.
/// Outside a transaction it is a transaction of its own, begun IMMEDIATE (it
/// waits for the write lock first) and committed with `durability`; inside
/// one it is a savepoint that nests, and the outer transaction decides.
class Savepoint {
 public:
  static Result<Savepoint> begin(const Connection& connection, Durability durability = Durability::Full);
  Savepoint(Savepoint&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        restore_(std::exchange(other.restore_, -1)),
        outermost_(other.outermost_) {}
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  ~Savepoint();
  Status commit();

 private:
  Savepoint(const Connection* connection, int restore, bool outermost)
      : connection_(connection), restore_(restore), outermost_(outermost) {}
  const Connection* connection_;
  /// The sync setting to put back once the transaction is over; -1 for none.
  int restore_;
  /// Whether it opened the transaction (BEGIN) rather than nesting in one.
  bool outermost_;
};

/// Puts what the database's write-ahead log holds on the disk, without
/// taking any lock: commits made Light before it, on any connection, are
/// then as durable as full ones. A full commit syncs the log while it holds
/// the write lock, so every other writer waits for the disk behind it; this
/// lets a writer that needs durability only before it reports its work done
/// sync after letting go. Nothing to do for a connection without a
/// write-ahead log (its Light commits still sync at the journal's critical
/// points); fails for one that has not read or written yet (its log is not
/// open).
Status sync_write_ahead_log(const Connection& connection);

}  // namespace sqlite
