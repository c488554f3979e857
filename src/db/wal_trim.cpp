#include "db/wal_trim.h"

#include <string>

#include "db/database.h"
#include "logs/log.h"
#include "platform/runtime.h"
#include "platform/sqlite.h"

namespace db {

Status limit_journal_size(const sqlite::Connection& connection) {
  // A pragma takes no bound parameter; the value is our own constant.
  return connection.exec_batch("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimitBytes));
}

Status checkpoint_and_truncate(const sqlite::Connection& connection) {
  // One row: whether readers kept it from finishing, the log's frames and
  // the frames copied. Only the statement's own failure is an error.
  TRY(connection.query_row("PRAGMA wal_checkpoint(TRUNCATE)", [](const sqlite::Statement& row) { return row.column_int(0); }));
  return {};
}

void checkpoint_and_truncate_later(const std::filesystem::path& db_file) {
  runtime::spawn([db_file] {
    auto connection = open_plain_connection(db_file);
    Status done = connection.ok() ? checkpoint_and_truncate(*connection) : Status(connection.take_error());
    if (!done.ok()) logs::warn("boot", "the write-ahead log was not shrunk: " + done.error());
  });
}

}  // namespace db
