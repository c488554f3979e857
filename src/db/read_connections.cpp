// The pool of reading connections.
#include "db/read_connections.h"

#include <map>
#include <mutex>
#include <vector>

#include "db/database.h"
#include "platform/sqlite_savepoint.h"

namespace db {

namespace {

// Both functions below touch `idle` only while holding `mutex`. Paths compare as written, so two
// spellings of one file get separate lists.
struct Pool {
  std::mutex mutex;
  std::map<std::filesystem::path, std::vector<sqlite::Connection>> idle;
};

Pool& pool() {
  // Never destroyed: a loan may end while the process exits.
  static auto* kept = new Pool();
  return *kept;
}

}  // namespace

LentConnection::~LentConnection() {
  // A kept open transaction would leave the next reader on an old snapshot.
  if (!connection_ || !connection_->is_open() || sqlite::in_transaction(*connection_)) return;
  Pool& kept = pool();
  std::lock_guard lock(kept.mutex);
  auto& idle = kept.idle[db_file_];
  // With four idle a fifth is not stored; it closes with the loan.
  if (idle.size() < kKeptReadConnections) idle.push_back(std::move(*connection_));
}

Result<LentConnection> lend_read_connection(const std::filesystem::path& db_file) {
  {
    Pool& kept = pool();
    std::lock_guard lock(kept.mutex);
    auto found = kept.idle.find(db_file);
    if (found != kept.idle.end() && !found->second.empty()) {
      sqlite::Connection connection = std::move(found->second.back());
      found->second.pop_back();
      return LentConnection(db_file, std::move(connection));
    }
  }
  // The block above has released the mutex, so a slow open holds up no other loan.
  return LentConnection(db_file, TRY(open_plain_connection(db_file)));
}

}  // namespace db
