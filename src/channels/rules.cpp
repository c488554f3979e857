// Reading and applying channel rules.
#include "channels/rules.h"

#include <algorithm>
#include <functional>

#include "channels/turn_store.h"
#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace channels::runtime {

namespace {

using FieldReader = std::function<Status(const json&, ChannelRules&)>;

Status read_text(const json& v, std::string_view key, std::string& out) {
  out = TRY(jsonx::expect_string(v, key));
  return {};
}

Status read_count(const json& v, std::string_view key, uint64_t& out) {
  auto n = jsonx::as_uint64(v);
  if (!n) return jsonx::invalid_field_type(key, v, "u64");
  out = *n;
  return {};
}

Status read_list(const json& v, std::string_view key, std::vector<std::string>& out) {
  if (!v.is_array()) return jsonx::invalid_field_type(key, v, "a sequence");
  out.clear();
  for (const auto& item : v) out.push_back(TRY(jsonx::expect_string(item, key)));
  return {};
}

struct Field {
  std::string_view key;
  FieldReader read;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> all = {
      {"responseMode", [](const json& v, ChannelRules& r) { return read_text(v, "responseMode", r.responseMode); }},
      {"allowedUserIds", [](const json& v, ChannelRules& r) { return read_list(v, "allowedUserIds", r.allowedUserIds); }},
      {"allowedConversationIds",
       [](const json& v, ChannelRules& r) { return read_list(v, "allowedConversationIds", r.allowedConversationIds); }},
      {"triggerPrefix", [](const json& v, ChannelRules& r) { return read_text(v, "triggerPrefix", r.triggerPrefix); }},
      {"maxMessageLength",
       [](const json& v, ChannelRules& r) { return read_count(v, "maxMessageLength", r.maxMessageLength); }},
      {"rateLimitPerMinute",
       [](const json& v, ChannelRules& r) { return read_count(v, "rateLimitPerMinute", r.rateLimitPerMinute); }},
      {"cooldownSeconds",
       [](const json& v, ChannelRules& r) { return read_count(v, "cooldownSeconds", r.cooldownSeconds); }},
  };
  return all;
}

Result<ChannelRules> read_rules(const json& value) {
  ChannelRules rules;
  if (value.is_object()) {
    for (const auto& field : fields()) {
      auto it = value.find(std::string(field.key));
      if (it != value.end()) TRY(field.read(*it, rules));
    }
    return rules;
  }
  if (value.is_array()) {
    if (value.size() > fields().size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct ChannelRules with 7 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) TRY(fields()[i].read(value[i], rules));
    return rules;
  }
  return jsonx::invalid_type(value, "struct ChannelRules");
}

RuleOutcome blocked(std::string status, std::string reason) {
  return RuleOutcome{false, {}, std::move(status), std::move(reason)};
}

bool listed(const std::vector<std::string>& entries, const std::string& value) {
  return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return text::trim(e) == value; });
}

int64_t clamp_to_int64(uint64_t value) {
  return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

}  // namespace

Result<ChannelRules> parse_rules(std::string_view config_json, bool is_zh) {
  auto trimmed = text::trim(config_json);
  auto config = jsonx::parse(trimmed.empty() ? "{}" : trimmed);
  if (!config.ok()) return fail(std::string(i18n::lookup(is_zh, "channels.invalidConfigJson")));
  if (!config->is_object()) return ChannelRules{};
  auto it = config->find("rules");
  if (it == config->end()) return ChannelRules{};
  auto rules = read_rules(*it);
  if (!rules.ok()) return fail(std::string(i18n::lookup(is_zh, "channels.rulesInvalid")) + ": " + rules.error());
  return rules;
}

Result<RuleOutcome> check_rules(const sqlite::Connection& connection, const std::string& channel_id,
                                const ChannelRules& rules, const ChannelMessageInput& message,
                                const std::string& message_text, bool is_zh) {
  std::string text = text::trim(message_text);
  if (text::char_count(text) > rules.maxMessageLength) {
    return blocked("rejected", i18n::format_with_int(is_zh, "channels.rule.tooLong", "limit",
                                                     clamp_to_int64(rules.maxMessageLength)));
  }
  if (!rules.allowedUserIds.empty()) {
    std::string sender = message.senderId ? text::trim(*message.senderId) : std::string();
    if (sender.empty() || !listed(rules.allowedUserIds, sender)) {
      return blocked("rejected", std::string(i18n::lookup(is_zh, "channels.rule.userNotAllowed")));
    }
  }
  std::string conversation = text::trim(message.externalConversationId);
  if (!rules.allowedConversationIds.empty() && !listed(rules.allowedConversationIds, conversation)) {
    return blocked("rejected", std::string(i18n::lookup(is_zh, "channels.rule.conversationNotAllowed")));
  }
  std::string type = message.conversationType ? text::trim(*message.conversationType) : std::string("private");
  if (type == "group") {
    if (rules.responseMode == "mention_only" && !message.mentioned) {
      return blocked("ignored", std::string(i18n::lookup(is_zh, "channels.rule.mentionRequired")));
    }
    if (rules.responseMode == "private_only") {
      return blocked("ignored", std::string(i18n::lookup(is_zh, "channels.rule.privateOnly")));
    }
  }
  std::string prefix = text::trim(rules.triggerPrefix);
  if (!prefix.empty()) {
    if (!text::starts_with(text, prefix)) {
      return blocked("ignored", i18n::format_with_text(is_zh, "channels.rule.prefixMissing", "prefix", prefix));
    }
    text = text::trim(std::string_view(text).substr(prefix.size()));
  }
  if (text.empty()) return blocked("ignored", std::string(i18n::lookup(is_zh, "channels.rule.emptyAfterPrefix")));

  int64_t now = util::now_ms();
  if (rules.rateLimitPerMinute > 0) {
    auto count = TRY(connection.query_int(
        "SELECT COUNT(*) FROM channel_messages WHERE channel_id = ?1 AND direction = 'inbound' AND created_at >= ?2",
        channel_id, now - kRateWindowMs));
    if (static_cast<uint64_t>(count) >= rules.rateLimitPerMinute) {
      return blocked("rate_limited", i18n::format_with_int(is_zh, "channels.rule.rateLimited", "limit",
                                                           clamp_to_int64(rules.rateLimitPerMinute)));
    }
  }
  if (rules.cooldownSeconds > 0) {
    int64_t window = rules.cooldownSeconds > static_cast<uint64_t>(INT64_MAX / 1000)
                         ? INT64_MAX
                         : static_cast<int64_t>(rules.cooldownSeconds) * 1000;
    int64_t since = now > INT64_MIN + window ? now - window : INT64_MIN;
    auto count = TRY(connection.query_int(
        "SELECT COUNT(*) FROM channel_messages cm JOIN channel_bindings cb ON cb.session_id = cm.session_id WHERE "
        "cm.channel_id = ?1 AND cb.external_conversation_id = ?2 AND cm.direction = 'inbound' AND cm.created_at >= ?3",
        channel_id, conversation, since));
    // Messages accepted and still waiting in the conversation's line count
    // as answered ones: they will be, and a burst must not slip past the
    // cooldown only because the first of it has not had its turn yet.
    if (count == 0) count = TRY(count_queued_turns(connection, channel_id, conversation, since));
    if (count > 0) {
      return blocked("rate_limited", i18n::format_with_int(is_zh, "channels.rule.cooldown", "seconds",
                                                           clamp_to_int64(rules.cooldownSeconds)));
    }
  }
  return RuleOutcome{true, text, {}, {}};
}

}  // namespace channels::runtime
