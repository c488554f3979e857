// The shared log: one line to standard error at the call site and one row in
// `app_logs`, both with secrets and conversation content masked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace logs {

/// Sets the database path once; later calls are ignored. Until it is set,
/// `write` stores nothing.
void set_log_path(const std::string& path);

/// Stores one entry; never reports a failure.
void write(std::string_view level, std::string_view area, std::string_view message);

/// "WARN" for warn/warning, "ERROR" for error, "INFO" for anything else.
std::string normalize_level(std::string_view level);

/// One redaction pass for one key (quoted, single-quoted, then bare).
std::string redact_key(std::string_view text, std::string_view key, std::string_view replacement);

/// Every secret key, every content key, then bearer tokens.
std::string redact(std::string_view message);

/// Age (30 days, when `age_step`) and count (keep newest 10000 once 11001) rules.
Status prune_app_logs(const sqlite::Connection& connection, bool age_step, int64_t now_ms);

/// Call-site helpers: print "[KR::<area> <LEVEL>] " and the masked message to
/// standard error, then `write`.
void info(std::string_view area, std::string_view message);
void warn(std::string_view area, std::string_view message);
void error(std::string_view area, std::string_view message);

}  // namespace logs
