// The shared state's lock repair.
#include "app/app_state.h"

#include <sqlite3.h>

#include "logs/log.h"

namespace {

/// The repair of the shared connection after a task threw while it held the
/// lock. SQLite itself is consistent at that point; what the task may have
/// left is an open transaction, which would make every later command part of
/// it (and keep its half-done writes). Rolls that back and logs once; a
/// rollback that fails leaves the lock poisoned, and the next locker tries
/// again.
bool repair_connection(sqlite::Connection& connection) {
  sqlite3* handle = connection.handle();
  const bool open_transaction = handle != nullptr && sqlite3_get_autocommit(handle) == 0;
  if (open_transaction) {
    auto rolled_back = connection.exec_batch("ROLLBACK");
    if (!rolled_back.ok()) {
      logs::error("boot", "a task failed while it held the database, and its transaction could not be rolled back: " +
                            rolled_back.error());
      return false;
    }
  }
  logs::warn("boot", open_transaction
                       ? "a task failed while it held the database; its open transaction was rolled back"
                       : "a task failed while it held the database; it had left nothing open");
  return true;
}

}  // namespace

AppState::AppState() { db.set_repair(repair_connection); }
