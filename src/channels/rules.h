// A channel's response rules: who may talk to the agent, in which
// conversations, how long a message may be, what group messages need, and
// how often the channel and each conversation are answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/message_input.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace channels::runtime {

/// Length of the channel's rate window.
inline constexpr int64_t kRateWindowMs = 60000;

struct ChannelRules {
  std::string responseMode = "mention_only";
  std::vector<std::string> allowedUserIds;
  std::vector<std::string> allowedConversationIds;
  std::string triggerPrefix;
  uint64_t maxMessageLength = 4000;
  uint64_t rateLimitPerMinute = 10;
  uint64_t cooldownSeconds = 2;
};

struct RuleOutcome {
  bool passed = false;
  std::string text;    // passed: the cleaned message text
  std::string status;  // blocked: "rejected", "ignored" or "rate_limited"
  std::string reason;  // blocked: the reason in the UI language
};

/// The rules under "rules" of a configuration text (defaults when it has
/// none, or is not an object). Not JSON: "channels.invalidConfigJson";
/// unreadable rules: "channels.rulesInvalid: <the fault>".
Result<ChannelRules> parse_rules(std::string_view config_json, bool is_zh);

/// Applies the rules in their fixed order; the first that stops the message
/// decides. Fails only with the database's text of the two counting queries.
Result<RuleOutcome> check_rules(const sqlite::Connection& connection, const std::string& channel_id,
                                const ChannelRules& rules, const ChannelMessageInput& message,
                                const std::string& message_text, bool is_zh);

}  // namespace channels::runtime
