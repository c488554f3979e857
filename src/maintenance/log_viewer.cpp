// The log viewer commands over `app_logs`.
#include "maintenance/log_viewer.h"

#include <algorithm>

#include "app/app_state.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace log_viewer {

namespace {

constexpr std::string_view kAll = "all";

// One fixed statement: ?1 level or 'all', ?2 area or 'all', ?3 keyword, ?4
// its LIKE pattern, ?5 the limit.
constexpr std::string_view kListLogs =
    "SELECT id, level, area, message, detail, source, request_id, created_at FROM app_logs"
    " WHERE (?1 = 'all' OR level = ?1) AND (?2 = 'all' OR area = ?2)"
    " AND (?3 = '' OR message LIKE ?4 OR detail LIKE ?4 OR area LIKE ?4)"
    " ORDER BY created_at DESC LIMIT ?5";

Result<std::optional<int64_t>> optional_int64(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(jsonx::expect_int64(*it, key)));
}

std::string normalize_area(const std::optional<std::string>& area) {
  std::string trimmed = text::trim(area.value_or(""));
  return trimmed.empty() ? std::string(kAll) : trimmed;
}

json entry_json(const sqlite::Statement& row) {
  json entry = json::object();
  entry["id"] = row.column_text(0);
  entry["level"] = row.column_text(1);
  entry["area"] = row.column_text(2);
  entry["message"] = row.column_text(3);
  entry["detail"] = row.column_text(4);
  entry["source"] = row.column_text(5);
  entry["requestId"] = jsonx::or_null(row.column_optional_text(6));
  entry["createdAt"] = row.column_int(7);
  return entry;
}

}  // namespace

Result<AppLogQuery> read_query(const json& value) {
  TRY(jsonx::require_object(value, "AppLogQuery"));
  AppLogQuery query;
  query.level = TRY(jsonx::optional_string(value, "level"));
  query.area = TRY(jsonx::optional_string(value, "area"));
  query.keyword = TRY(jsonx::optional_string(value, "keyword"));
  query.limit = TRY(optional_int64(value, "limit"));
  return query;
}

std::string normalize_level(const std::optional<std::string>& level) {
  std::string upper = text::ascii_upper(text::trim(level.value_or("")));
  if (upper == "WARN" || upper == "WARNING") return "WARN";
  if (upper == "INFO" || upper == "ERROR") return upper;
  return std::string(kAll);
}

int64_t clamp_limit(std::optional<int64_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<int64_t>(*limit, 1, kMaxLimit);
}

Result<json> list_app_logs(AppState& state, const AppLogQuery& query) {
  auto db = TRY(state.db.lock());
  std::string keyword = text::trim(query.keyword.value_or(""));
  auto entries = TRY(db->query_all(kListLogs, entry_json, normalize_level(query.level), normalize_area(query.area),
                                   keyword, "%" + keyword + "%", clamp_limit(query.limit)));
  return json(std::move(entries));
}

Result<json> list_app_log_areas(AppState& state) {
  auto db = TRY(state.db.lock());
  auto areas = TRY(db->query_all("SELECT DISTINCT area FROM app_logs ORDER BY area ASC",
                                 [](const sqlite::Statement& row) { return row.column_text(0); }));
  return json(std::move(areas));
}

Status clear_app_logs(AppState& state) {
  auto db = TRY(state.db.lock());
  TRY(db->execute("DELETE FROM app_logs"));
  return {};
}

}  // namespace log_viewer
