// Token usage rows and the length-based estimate.
#include "chat/token_usage.h"

#include <algorithm>
#include <cmath>

#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/ids.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "sessions/channel_label.h"

namespace chat::commands {

namespace {

// Rounds up and never goes below 1: 10 characters give 10 / 3.2 = 3.125, so 4 tokens, and an empty
// text still counts as 1.
int64_t estimate_tokens(size_t chars) {
  auto tokens = static_cast<int64_t>(std::ceil(static_cast<double>(chars) / kCharsPerToken));
  return std::max<int64_t>(tokens, 1);
}

// The defaults describe a session with no channel: `id` stays unset, so a reader can tell it apart
// from a bound session whatever the name says.
struct ChannelColumns {
  std::optional<std::string> id;
  std::string type = "local";
  std::string name;
};

// The inner join needs both the binding and its channel row, so a binding whose channel no longer
// exists gives no row and is reported as local, the same as no binding at all. A database error is
// passed on instead of being taken for local.
Result<ChannelColumns> channel_columns(const sqlite::Connection& connection, const std::string& session_id) {
  struct Row {
    std::string id, type, name;
  };
  auto row = TRY(connection.query_optional(
      "SELECT c.id, c.channel_type, c.name FROM channel_bindings cb JOIN channels c ON c.id = cb.channel_id "
      "WHERE cb.session_id = ?1 LIMIT 1",
      [](const sqlite::Statement& s) { return Row{s.column_text(0), s.column_text(1), s.column_text(2)}; },
      session_id));
  const bool is_zh = i18n::ui_language_is_zh(connection);
  if (!row) return ChannelColumns{std::nullopt, "local", std::string(i18n::lookup(is_zh, "chat.channelLocal"))};
  return ChannelColumns{row->id, row->type, history::channel_display_name(row->type, row->name, is_zh)};
}

}  // namespace

// `estimated` is written on both paths, so the caller's earlier value never survives. Provider
// counts are clamped one by one and the total is not recomputed: a prompt of 10 with a total of -5
// is stored as 10 and 0.
TokenUsage usage_counts(const std::optional<TokenUsage>& usage, int64_t history_chars, std::string_view content,
                        std::string_view reply, bool* estimated) {
  if (estimated != nullptr) *estimated = !usage.has_value();
  if (usage) {
    return {std::max<int64_t>(usage->prompt_tokens, 0), std::max<int64_t>(usage->completion_tokens, 0),
            std::max<int64_t>(usage->total_tokens, 0)};
  }
  // A negative history length is raised to 0 before the cast, as it would otherwise wrap to a huge
  // unsigned count.
  size_t prompt_chars = text::char_count(content) + static_cast<size_t>(std::max<int64_t>(history_chars, 0));
  TokenUsage counts{estimate_tokens(prompt_chars), estimate_tokens(text::char_count(reply)), 0};
  // Adds the two rounded counts, so it can exceed an estimate over the joined text: 10 prompt and
  // 4 reply characters give 4 + 2 = 6, while 14 characters at once would give 5.
  counts.total_tokens = counts.prompt_tokens + counts.completion_tokens;
  return counts;
}

Status record_token_usage(const sqlite::Connection& connection, const std::string& request_id,
                          const std::string& session_id, const std::string& message_id, const std::string& agent_id,
                          const ModelSettings& model_settings, int64_t history_chars, std::string_view content,
                          std::string_view reply, const std::optional<TokenUsage>& usage, int64_t created_at) {
  bool estimated = false;
  const TokenUsage counts = usage_counts(usage, history_chars, content, reply, &estimated);
  const ChannelColumns channel = TRY(channel_columns(connection, session_id));
  const std::string provider_name = model_settings.providerName ? text::trim(*model_settings.providerName) : "";
  // The subquery finds the id of an existing row for this request before REPLACE removes that row,
  // so the freshly made id is used only for a first write. The other columns, `created_at`
  // included, take the new values.
  TRY(connection.execute(
      "INSERT OR REPLACE INTO token_usage (id, request_id, session_id, message_id, agent_id, channel_id, "
      "channel_type, channel_name, provider_id, provider_name, model, prompt_tokens, completion_tokens, "
      "total_tokens, estimated, created_at) VALUES ( COALESCE((SELECT id FROM token_usage WHERE request_id = ?1), "
      "?2), ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16 )",
      request_id, ids::new_prefixed_id("usage"), session_id, message_id, agent_id, channel.id, channel.type,
      channel.name, model_settings.providerId, provider_name, model_settings.model, counts.prompt_tokens,
      counts.completion_tokens, counts.total_tokens, estimated ? int64_t{1} : int64_t{0}, created_at));
  return {};
}

}  // namespace chat::commands
