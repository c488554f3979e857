// Token-usage statistics over the `token_usage` rows the conversation engine
// writes: sums per local day or hour, totals, and the eight agents and eight
// channels that used the most, for a range and optional filters. Read only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace stats {

/// The page's query; every field may be absent (or null).
struct TokenUsageQuery {
  std::optional<std::string> startDate;
  std::optional<std::string> endDate;
  std::optional<int64_t> startAt;
  std::optional<int64_t> endAt;
  std::optional<std::string> bucket;
  std::optional<std::string> agentId;
  std::optional<std::string> channelId;
  std::optional<std::string> providerId;
};

/// Reads the query object strictly: texts must be texts, `startAt` and
/// `endAt` whole signed 64-bit numbers; null counts as absent, unknown keys
/// are skipped. Fails with the record reader's text.
Result<TokenUsageQuery> read_query(const json& value);

/// The filter value trimmed of white space; nothing for an absent value, an
/// empty result or exactly "all".
std::optional<std::string> normalize_filter(const std::optional<std::string>& value);

/// The command. Holds the database lock for the whole call and decides the
/// language once. Fails with the poisoned-lock text, "stats.invalidDateFormat"
/// or "stats.localDateFailed" in the interface language, "Invalid stats
/// bucket: <value>", or the database's text; never answers partly.
Result<json> get_token_usage_stats(AppState& state, const TokenUsageQuery& query);

}  // namespace stats
