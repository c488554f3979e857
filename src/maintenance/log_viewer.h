// The log viewer: reads and empties `app_logs`, which only the log writer
// fills. Filters never fail: an unknown level means every level, an area no
// entry has matches nothing. Retention stays with the writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace log_viewer {

/// Entries answered when the query names no limit, and the most ever.
inline constexpr int64_t kDefaultLimit = 500;
inline constexpr int64_t kMaxLimit = 2000;

/// The page's query; every field may be absent (or null).
struct AppLogQuery {
  std::optional<std::string> level;
  std::optional<std::string> area;
  std::optional<std::string> keyword;
  std::optional<int64_t> limit;
};

/// Reads the query object strictly (texts must be texts, `limit` a whole
/// signed 64-bit number; null counts as absent). Fails with the reader's text.
Result<AppLogQuery> read_query(const json& value);

/// "WARN" for warn/warning, "INFO", "ERROR" (trimmed, any letter case);
/// "all" for anything else, absent or blank included.
std::string normalize_level(const std::optional<std::string>& level);

/// The limit clamped to 1..kMaxLimit; kDefaultLimit when absent.
int64_t clamp_limit(std::optional<int64_t> limit);

/// Newest first, at most the limit, filtered by level, area (exact) and a
/// keyword matched with LIKE against message, detail and area (its "%" and
/// "_" keep their wildcard meaning). Fails with the lock's or database's text.
Result<json> list_app_logs(AppState& state, const AppLogQuery& query);

/// Every distinct area once, in byte order.
Result<json> list_app_log_areas(AppState& state);

/// Deletes every entry in one statement; writes no entry about it.
Status clear_app_logs(AppState& state);

}  // namespace log_viewer
