// Opening the database: the full sequence that brings a file to the current
// schema (used at start-up and by jobs that need a fully prepared connection),
// and the plain connection for jobs that only need the connection settings.
#pragma once

#include <filesystem>

#include "db/migrations.h"
#include "db/schema_version.h"
#include "platform/result.h"
#include "platform/sqlite.h"

namespace db {

/// Opens `path` (its real bytes, created when missing) with a 5000 ms busy
/// timeout and foreign keys on, then creates or migrates the schema to
/// kTargetSchemaVersion and seeds an empty database. Each step logs a "boot"
/// line. A database already at that version or above takes a fast path that only re-runs
/// the MCP-server step before the seed check. Fails with SQLite's error text
/// (the file is not a database, a statement failed) or a seed error; steps
/// already done stay committed and the next open resumes from the stored version.
Result<sqlite::Connection> open_database(const std::filesystem::path& path);

/// Opens the existing file `path` so that nothing done through the
/// connection can change it: for looking at a database before deciding to
/// open it properly. Fails with SQLite's error text (a missing file too).
Result<sqlite::Connection> open_read_only(const std::filesystem::path& path);

/// Opens `path` with the busy timeout, foreign keys and the log size limit,
/// and nothing else: for jobs that work beside the shared connection on a
/// prepared database.
/// Fails with SQLite's error text.
Result<sqlite::Connection> open_plain_connection(const std::filesystem::path& path);

}  // namespace db
