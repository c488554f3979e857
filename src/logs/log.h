// The shared log: one line to standard error at the call site and one row in
// `app_logs`, both with secrets and conversation content masked. Rows are
// stored by one writer thread with its own connection, in the order they were
// logged, so no caller ever waits for the database (a caller may hold the
// shared database lock, and a long write elsewhere may hold the file). The
// writer's commits do not wait for the disk (synchronous NORMAL), so it never
// holds the write lock through a sync.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logs/area.h"
#include "logs/prune.h"
#include "logs/redact.h"

namespace logs {

/// Longest ERROR message stored whole, in characters; longer ones are cut
/// and marked with kTruncatedMark. Other levels are stored at any length.
inline constexpr size_t kErrorMaxChars = 2000;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";
/// The age rule runs on every this-many-th stored entry of the process.
inline constexpr uint64_t kAgeStepEvery = 100;
/// How long the writer's connection waits on a busy database.
inline constexpr int kLogBusyTimeoutMs = 5000;
/// Entries waiting for the writer at most. A full queue drops the new
/// entry (its standard-error line was printed) and counts it; once the
/// writer catches up it stores one WARN row, area "boot", saying how many
/// were dropped, where they would have been.
inline constexpr size_t kQueueCapacity = 10'000;
/// Replaces kQueueCapacity for tests (0 restores it).
void set_queue_capacity_for_testing(size_t capacity);
/// Entries the writer keeps to store again when storing failed (no table yet
/// on a new database, a failing disk); past this they are counted as lost and
/// reported in one WARN row once rows can be stored again.
inline constexpr size_t kRetryCapacity = 1'000;
/// How long the program waits at its end for the rows still queued.
inline constexpr std::chrono::milliseconds kExitFlushWait{1000};

/// Sets the database file the log is stored in, once per process: the first
/// call wins and later calls are ignored. Until it is set, `write` stores
/// nothing. Safe to call from any thread.
void set_log_path(const std::filesystem::path& path);

/// Hands one entry to the writer, which stores it in `app_logs` of the log
/// database: the level normalised, area and message trimmed (an empty one
/// stores nothing), the message masked and, at ERROR, cut to kErrorMaxChars
/// characters, `created_at` the time of this call. The writer inserts on its
/// own connection (foreign keys off) and prunes the table after each batch.
/// Never blocks on the database and never reports a failure to the caller:
/// an entry that cannot be stored is tried again with the next batch, and
/// one that is lost is counted in a later WARN row.
void write(std::string_view level, std::string_view area, std::string_view message);

/// Waits up to `limit` until every entry handed over before this call has
/// been stored (or dropped); false when the limit passed first. For the
/// program's end and for tests that read `app_logs` right after logging.
bool flush(std::chrono::milliseconds limit = std::chrono::seconds(30));

/// "WARN" for warn/warning, "ERROR" for error (trimmed, any letter case),
/// "INFO" for anything else.
std::string normalize_level(std::string_view level);

/// Rows this process's writer stored (flush first to include what was just
/// written).
uint64_t entries_written();

/// Call-site helpers: print "[KR::<area> <LEVEL>] ", the masked message and
/// a line feed to standard error, then `write`. The area is one of kAreas.
void info(Area area, std::string_view message);
void warn(Area area, std::string_view message);
void error(Area area, std::string_view message);

}  // namespace logs
