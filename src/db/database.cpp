// The open sequence: connection, pragma, version check, schema batches,
// migrations and first-run seeds, each step timed in a "boot" log line.
#include "db/database.h"

#include <string>
#include <system_error>

#include "db/schema.h"
#include "db/seeds.h"
#include "db/wal_trim.h"
#include "logs/log.h"
#include "platform/clock.h"

namespace db {

namespace {

constexpr int kBusyTimeoutMs = 5000;

/// Write-ahead logging lets readers and one writer work at the same time, so
/// a long read on the shared connection never makes a background write fail
/// with "database is locked". The mode is stored in the file, so every later
/// connection, plain ones included, uses it; two writers still meet the busy
/// time-out. A file that cannot switch (no shared memory where it lives, an
/// in-memory database, another process holding it) keeps its journal and
/// works as before; a file that is no database fails at the next statement.
void use_write_ahead_log(const sqlite::Connection& connection) {
  auto mode = connection.query_row("PRAGMA journal_mode = WAL",
                                   [](const sqlite::Statement& row) { return row.column_text(0); });
  if (!mode.ok()) {
    logs::warn("boot", "write-ahead log not enabled: " + mode.error());
  } else if (mode.value() != "wal") {
    logs::warn("boot", "write-ahead log not enabled: the database keeps journal mode " + mode.value());
  }
}

void log_step(std::string_view step, const util::Stopwatch& timer, std::string_view detail = {}) {
  std::string line = "blocking: " + std::string(step) + " finished in " + std::to_string(timer.elapsed_ms()) + "ms";
  if (!detail.empty()) line += " (" + std::string(detail) + ")";
  logs::info("boot", line);
}

Result<int64_t> stored_version(const sqlite::Connection& connection, bool& has_settings) {
  auto probe = TRY(connection.query_optional(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'app_settings'",
      [](const sqlite::Statement&) { return true; }));
  has_settings = probe.has_value();
  return has_settings ? read_schema_version(connection) : 0;
}

// A batch commits as one unit: one disk sync on a new file instead of one per
// statement, and a failing batch leaves none of its statements behind.
Status run_batch(const sqlite::Connection& connection, std::string_view batch) {
  auto transaction = TRY(sqlite::Transaction::begin(connection));
  TRY(connection.exec_batch(batch));
  return transaction.commit();
}

Status ensure_base_schema(const sqlite::Connection& connection) {
  util::Stopwatch timer;
  TRY(run_batch(connection, schema::base_batch()));
  log_step("ensure base schema", timer);
  return migrate_mcp_server_source(connection);
}

Result<bool> has_chunk_index(const sqlite::Connection& connection) {
  auto row = TRY(connection.query_optional(
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_chunks_fts'",
      [](const sqlite::Statement&) { return true; }));
  return row.has_value();
}

Status ensure_knowledge_schema(const sqlite::Connection& connection) {
  util::Stopwatch timer;
  // Older databases predate web imports; the failure on newer ones is expected.
  (void)connection.exec_batch("ALTER TABLE knowledge_documents ADD COLUMN source_url TEXT NOT NULL DEFAULT ''");
  const bool index_existed = TRY(has_chunk_index(connection));
  TRY(run_batch(connection, schema::knowledge_batch()));
  // An external-content index created over existing chunks starts empty; the
  // update and delete triggers would then remove entries it never had, which
  // corrupts it. Index what is already there once, when the index is new.
  if (!index_existed) {
    TRY(connection.exec_batch("INSERT INTO knowledge_chunks_fts(knowledge_chunks_fts) VALUES ('rebuild')"));
  }
  TRY(seeds::insert_default_knowledge_base(connection));
  log_step("ensure knowledge schema", timer);
  return {};
}

// The version never goes down: 0 or less runs the version-1 migration, 1 to 8
// need nothing more than the batches already run (version 9 added the
// channel_turns table, which the base batch creates), 9 and below get the
// version-10 delivery columns, 10 and below the version-11 reply statuses,
// 11 and below the version-12 MCP revisions, 12 and below the version-13
// document cut columns, 13 and below lose the message-change counts and
// gain the tool-call index of version 14, above 14 is left alone.
Status migrate_versions(const sqlite::Connection& connection) {
  const int64_t version = read_schema_version(connection);
  if (version >= kTargetSchemaVersion) return {};
  if (version <= 0) {
    util::Stopwatch timer;
    TRY(migrate_v1(connection));
    log_step("migrate v1", timer);
    TRY(write_schema_version(connection, 1));
  }
  if (version < 10) {
    util::Stopwatch timer;
    TRY(migrate_v10(connection));
    log_step("migrate v10", timer);
  }
  if (version < 11) {
    util::Stopwatch timer;
    TRY(migrate_v11(connection));
    log_step("migrate v11", timer);
  }
  if (version < 12) {
    util::Stopwatch timer;
    TRY(migrate_v12(connection));
    log_step("migrate v12", timer);
  }
  if (version < 13) {
    util::Stopwatch timer;
    TRY(migrate_v13(connection));
    log_step("migrate v13", timer);
  }
  if (version < 14) {
    util::Stopwatch timer;
    TRY(migrate_v14(connection));
    log_step("migrate v14", timer);
  }
  return write_schema_version(connection, kTargetSchemaVersion);
}

Status seed_if_empty(const sqlite::Connection& connection) {
  util::Stopwatch check_timer;
  util::Stopwatch count_timer;
  int64_t agents = TRY(connection.query_int("SELECT COUNT(*) FROM agents"));
  log_step("seed agent count", count_timer, "agents=" + std::to_string(agents));
  if (agents <= 0) {
    util::Stopwatch seed_timer;
    TRY(seeds::seed_first_run(connection));
    log_step("initial seed inserts", seed_timer);
  }
  log_step("seed check", check_timer);
  return {};
}

Status bring_schema_up_to_date(const sqlite::Connection& connection) {
  util::Stopwatch check_timer;
  util::Stopwatch migrations_timer;
  bool has_settings = false;
  const int64_t version = TRY(stored_version(connection, has_settings));
  log_step("schema version check", check_timer,
           "version=" + std::to_string(version) + ", target=" + std::to_string(kTargetSchemaVersion));
  if (has_settings && version >= kTargetSchemaVersion) {
    TRY(migrate_mcp_server_source(connection));
  } else {
    TRY(ensure_base_schema(connection));
    TRY(ensure_knowledge_schema(connection));
    TRY(migrate_versions(connection));
  }
  log_step("migrations check", migrations_timer);
  return {};
}

}  // namespace

Result<sqlite::Connection> open_database(const std::filesystem::path& path) {
  util::Stopwatch open_timer;
  auto connection = TRY(sqlite::Connection::open(path.native(), {.foreign_keys = false, .busy_timeout_ms = kBusyTimeoutMs}));
  log_step("sqlite open", open_timer);
  util::Stopwatch pragma_timer;
  TRY(connection.exec_batch("PRAGMA foreign_keys = ON"));
  use_write_ahead_log(connection);
  TRY(limit_journal_size(connection));
  log_step("sqlite pragmas", pragma_timer);
  TRY(bring_schema_up_to_date(connection));
  TRY(seed_if_empty(connection));
  return connection;
}

Result<sqlite::Connection> open_read_only(const std::filesystem::path& path) {
  // Even a read-only connection makes "-wal" and "-shm" files beside a
  // database in write-ahead-log mode. Without a "-wal" file the database file
  // alone holds every committed change, so it is read as immutable and
  // nothing at all appears beside it.
  std::error_code ignored;
  const bool has_log = std::filesystem::exists(std::filesystem::path(path.native() + "-wal"), ignored);
  return sqlite::Connection::open(
      path.native(),
      {.foreign_keys = false, .busy_timeout_ms = kBusyTimeoutMs, .read_only = true, .immutable = !has_log});
}

Result<sqlite::Connection> open_plain_connection(const std::filesystem::path& path) {
  auto connection =
      TRY(sqlite::Connection::open(path.native(), {.foreign_keys = true, .busy_timeout_ms = kBusyTimeoutMs}));
  TRY(limit_journal_size(connection));
  return connection;
}

}  // namespace db
