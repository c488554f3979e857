// The shared log: one line to standard error at the call site and one row in
// `app_logs`, both with secrets and conversation content masked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "logs/prune.h"
#include "logs/redact.h"

namespace logs {

/// Longest ERROR message stored whole, in characters; longer ones are cut
/// and marked with kTruncatedMark. Other levels are stored at any length.
inline constexpr size_t kErrorMaxChars = 2000;
inline constexpr std::string_view kTruncatedMark = "...[truncated]";
/// The age rule runs on every this-many-th stored entry of the process.
inline constexpr uint64_t kAgeStepEvery = 100;
/// How long an entry's connection waits on a busy database.
inline constexpr int kLogBusyTimeoutMs = 5000;

/// Sets the database file the log is stored in, once per process: the first
/// call wins and later calls are ignored. Until it is set, `write` stores
/// nothing. Safe to call from any thread.
void set_log_path(const std::filesystem::path& path);

/// Stores one entry in `app_logs` of the log database: the level normalised,
/// area and message trimmed (an empty one stores nothing), the message
/// masked and, at ERROR, cut to kErrorMaxChars characters. Opens and closes
/// its own connection (foreign keys off) and prunes the table afterwards.
/// Never reports a failure: every failure only means the entry is lost.
void write(std::string_view level, std::string_view area, std::string_view message);

/// "WARN" for warn/warning, "ERROR" for error (trimmed, any letter case),
/// "INFO" for anything else.
std::string normalize_level(std::string_view level);

/// Entries of this process that reached the insert step.
uint64_t entries_written();

/// Call-site helpers: print "[KR::<area> <LEVEL>] ", the masked message and
/// a line feed to standard error, then `write`.
void info(std::string_view area, std::string_view message);
void warn(std::string_view area, std::string_view message);
void error(std::string_view area, std::string_view message);

}  // namespace logs
