// The token-usage statistics command.
#include "maintenance/token_stats.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "maintenance/local_dates.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/channel_label.h"

namespace stats {

namespace {

// Range, then the three filters; a missing filter is bound as NULL.
#define STATS_WHERE                                                                   \
  " WHERE u.created_at >= ?1 AND u.created_at <= ?2"                                  \
  " AND (?3 IS NULL OR u.agent_id = ?3)"                                              \
  " AND (?4 IS NULL OR COALESCE(u.channel_id, 'local') = ?4)"                         \
  " AND (?5 IS NULL OR u.provider_id = ?5)"

#define STATS_SERIES(label)                                                                        \
  "SELECT " label " AS label, SUM(u.prompt_tokens), SUM(u.completion_tokens), SUM(u.total_tokens)," \
  " COUNT(*), SUM(u.estimated) FROM token_usage u" STATS_WHERE " GROUP BY label ORDER BY label ASC"

constexpr std::string_view kDaySeries =
    STATS_SERIES("strftime('%Y-%m-%d', u.created_at / 1000, 'unixepoch', 'localtime')");
constexpr std::string_view kHourSeries =
    STATS_SERIES("strftime('%Y-%m-%d %H:00', u.created_at / 1000, 'unixepoch', 'localtime')");

// The agent and channel lists keep their eight largest groups; the cut is
// made by the database so no more rows than shown are read.
constexpr std::string_view kByAgent =
    "SELECT u.agent_id, a.name, SUM(u.total_tokens) AS total FROM token_usage u"
    " LEFT JOIN agents a ON a.id = u.agent_id" STATS_WHERE
    " GROUP BY u.agent_id, a.name ORDER BY total DESC LIMIT 8";

constexpr std::string_view kByChannel =
    "SELECT COALESCE(u.channel_id, 'local') AS channel, u.channel_name,"
    " COALESCE(u.channel_type, 'local') AS type, SUM(u.total_tokens) AS total FROM token_usage u" STATS_WHERE
    " GROUP BY channel, u.channel_name, type ORDER BY total DESC LIMIT 8";

#undef STATS_SERIES
#undef STATS_WHERE

/// Names the local chat got when its rows were written in either language.
constexpr std::string_view kStoredLocalNames[] = {"Local", "本地"};

struct Range {
  int64_t start = 0;
  int64_t end = 0;
};

struct Filters {
  std::optional<std::string> agent;
  std::optional<std::string> channel;
  std::optional<std::string> provider;
};

struct Bucket {
  std::string label;
  int64_t prompt = 0, completion = 0, total = 0, requests = 0, estimated = 0;
};

Result<std::optional<int64_t>> optional_int64(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(jsonx::expect_int64(*it, key)));
}

Error invalid_date(bool is_zh) { return fail(std::string(i18n::lookup(is_zh, "stats.invalidDateFormat"))); }

Result<CalendarDate> read_date(const std::optional<std::string>& value, bool is_zh) {
  auto date = parse_date(text::trim_view(value.value_or("")));
  if (!date) return invalid_date(is_zh);
  return *date;
}

Result<Range> resolve_range(const TokenUsageQuery& query, bool is_zh) {
  Range range;
  if (query.startAt && query.endAt) {
    range = {*query.startAt, *query.endAt};
  } else {
    CalendarDate first = TRY(read_date(query.startDate, is_zh));
    CalendarDate last = TRY(read_date(query.endDate, is_zh));
    range.start = TRY(local_day_start_ms(first, is_zh));
    range.end = TRY(local_day_start_ms(next_day(last), is_zh)) - 1;
  }
  if (range.start > range.end) std::swap(range.start, range.end);
  return range;
}

Result<std::string> resolve_bucket(const std::optional<std::string>& bucket) {
  if (!bucket) return std::string("day");
  if (*bucket == "day" || *bucket == "hour") return *bucket;
  return fail("Invalid stats bucket: " + *bucket);
}

template <class Map>
auto select(const sqlite::Connection& db, std::string_view sql, const Range& range, const Filters& filters, Map map) {
  return db.query_all(sql, map, range.start, range.end, filters.agent, filters.channel, filters.provider);
}

Result<std::vector<Bucket>> read_series(const sqlite::Connection& db, const std::string& bucket, const Range& range,
                                        const Filters& filters) {
  return select(db, bucket == "hour" ? kHourSeries : kDaySeries, range, filters, [](const sqlite::Statement& row) {
    return Bucket{row.column_text(0),     row.column_int(1), row.column_int(2),
                  row.column_int(3),      row.column_int(4), row.column_int(5)};
  });
}

Result<json> read_agents(const sqlite::Connection& db, const Range& range, const Filters& filters, bool is_zh) {
  auto rows = TRY(select(db, kByAgent, range, filters, [is_zh](const sqlite::Statement& row) {
    json agent = json::object();
    agent["agentId"] = row.column_text(0);
    agent["agentName"] = row.is_null(1) ? std::string(i18n::lookup(is_zh, "stats.deletedAgent")) : row.column_text(1);
    agent["totalTokens"] = row.column_int(2);
    return agent;
  }));
  return json(std::move(rows));
}

std::string channel_name(const std::string& type, const std::optional<std::string>& stored, bool is_zh) {
  if (auto label = history::channel_type_label(type, is_zh)) return *label;
  bool local = !stored || std::find(std::begin(kStoredLocalNames), std::end(kStoredLocalNames), *stored) !=
                              std::end(kStoredLocalNames);
  if (local) return text::trim(i18n::lookup(is_zh, "chat.channelLocal"));
  return text::trim(*stored);
}

Result<json> read_channels(const sqlite::Connection& db, const Range& range, const Filters& filters, bool is_zh) {
  auto rows = TRY(select(db, kByChannel, range, filters, [is_zh](const sqlite::Statement& row) {
    std::string type = row.column_text(2);
    json channel = json::object();
    channel["channelId"] = row.column_text(0);
    channel["channelName"] = channel_name(type, row.column_optional_text(1), is_zh);
    channel["channelType"] = type;
    channel["totalTokens"] = row.column_int(3);
    return channel;
  }));
  return json(std::move(rows));
}

json bucket_json(const Bucket& bucket) {
  json out = json::object();
  out["date"] = bucket.label;
  out["promptTokens"] = bucket.prompt;
  out["completionTokens"] = bucket.completion;
  out["totalTokens"] = bucket.total;
  out["requestCount"] = bucket.requests;
  out["estimatedCount"] = bucket.estimated;
  return out;
}

}  // namespace

Result<TokenUsageQuery> read_query(const json& value) {
  TRY(jsonx::require_object(value, "TokenUsageQuery"));
  TokenUsageQuery query;
  query.startDate = TRY(jsonx::optional_string(value, "startDate"));
  query.endDate = TRY(jsonx::optional_string(value, "endDate"));
  query.startAt = TRY(optional_int64(value, "startAt"));
  query.endAt = TRY(optional_int64(value, "endAt"));
  query.bucket = TRY(jsonx::optional_string(value, "bucket"));
  query.agentId = TRY(jsonx::optional_string(value, "agentId"));
  query.channelId = TRY(jsonx::optional_string(value, "channelId"));
  query.providerId = TRY(jsonx::optional_string(value, "providerId"));
  return query;
}

std::optional<std::string> normalize_filter(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string trimmed = text::trim(*value);
  if (trimmed.empty() || trimmed == "all") return std::nullopt;
  return trimmed;
}

Result<json> get_token_usage_stats(AppState& state, const TokenUsageQuery& query) {
  auto db = TRY(state.db.lock());
  bool is_zh = i18n::ui_language_is_zh(*db);
  Range range = TRY(resolve_range(query, is_zh));
  std::string bucket = TRY(resolve_bucket(query.bucket));
  Filters filters{normalize_filter(query.agentId), normalize_filter(query.channelId),
                  normalize_filter(query.providerId)};

  auto series = TRY(read_series(*db, bucket, range, filters));
  json agents = TRY(read_agents(*db, range, filters, is_zh));
  json channels = TRY(read_channels(*db, range, filters, is_zh));
  std::string start_date = TRY(local_date_text(range.start, is_zh));
  std::string end_date = TRY(local_date_text(range.end, is_zh));

  Bucket totals;
  json days = json::array();
  for (const auto& day : series) {
    totals.prompt += day.prompt;
    totals.completion += day.completion;
    totals.total += day.total;
    totals.requests += day.requests;
    totals.estimated += day.estimated;
    days.push_back(bucket_json(day));
  }
  json out = json::object();
  out["startDate"] = start_date;
  out["endDate"] = end_date;
  out["startAt"] = range.start;
  out["endAt"] = range.end;
  out["bucket"] = bucket;
  out["totalTokens"] = totals.total;
  out["promptTokens"] = totals.prompt;
  out["completionTokens"] = totals.completion;
  out["requestCount"] = totals.requests;
  out["estimatedCount"] = totals.estimated;
  out["days"] = std::move(days);
  out["byAgent"] = std::move(agents);
  out["byChannel"] = std::move(channels);
  return out;
}

}  // namespace stats
