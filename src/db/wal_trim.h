// Keeping the write-ahead log small. SQLite grows the log to hold the
// largest transaction since the last reset and never shrinks it by itself:
// after one large import the file would stay hundreds of megabytes for good.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace db {

/// The size a write-ahead log is cut back to whenever a checkpoint resets it
/// (every connection the program opens on its database carries it). Above
/// the few megabytes normal work cycles through, so ordinary writes never
/// pay for a truncation.
inline constexpr int64_t kJournalSizeLimitBytes = 16 * 1024 * 1024;

/// Applies kJournalSizeLimitBytes to `connection`. Fails with SQLite's text.
Status limit_journal_size(const sqlite::Connection& connection);

/// After a large write (an import, a bulk delete): copies every committed
/// page into the database and truncates the log to zero bytes. Waits, up to
/// the connection's busy time-out, for readers still using the log; a
/// checkpoint they keep from finishing is not an error (the next one does
/// it). Fails with SQLite's text. Call it with no transaction open and
/// without holding the shared lock (it may wait for readers).
Status checkpoint_and_truncate(const sqlite::Connection& connection);

/// checkpoint_and_truncate on a connection of its own, on a runtime task:
/// for callers that hold the shared connection, which must never wait for
/// readers. A failure is a WARN line ("db").
void checkpoint_and_truncate_later(const std::filesystem::path& db_file);

}  // namespace db
