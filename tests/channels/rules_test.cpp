// Channel rules: reading them from a configuration, and each rule stopping
// or passing a message, in the fixed order.
#include <gtest/gtest.h>

#include "channels/rules.h"
#include "channels_fixture.h"

namespace channels_test {
namespace {

using channels::runtime::ChannelRules;
using channels::runtime::parse_rules;

// A configuration that says nothing about rules is not an error. Blank text, a missing "rules"
// key, an empty object or array under it, and a whole document that is not an object all leave the
// defaults in place. A null as the whole document falls in this group, whereas a null under
// "rules" is refused.
TEST(ChannelRulesRead, MissingOrEmptyRulesGiveTheDefaults) {
  for (const char* config : {"", "  ", "{}", R"({"credentials":{}})", R"({"rules":{}})", R"({"rules":[]})", "[1,2]",
                             "\"text\"", "null"}) {
    // The second argument picks the language of error texts: false gives English, true Chinese.
    auto rules = parse_rules(config, false);
    ASSERT_TRUE(rules.ok()) << config << ": " << rules.error();
    EXPECT_EQ(rules->responseMode, "mention_only") << config;
    EXPECT_TRUE(rules->allowedUserIds.empty() && rules->allowedConversationIds.empty() && rules->triggerPrefix.empty());
    EXPECT_EQ(rules->maxMessageLength, 4000u);
    EXPECT_EQ(rules->rateLimitPerMinute, 10u);
    EXPECT_EQ(rules->cooldownSeconds, 2u);
  }
}

TEST(ChannelRulesRead, ObjectAndPositionalFormsAreRead) {
  // The key "x" names no setting and is skipped rather than refused. Settings left out keep their
  // defaults, hence the cooldown of 2 below.
  auto object = parse_rules(R"({"rules":{"responseMode":"all","allowedUserIds":["a"],"maxMessageLength":5,"x":1}})", false);
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->responseMode, "all");
  EXPECT_EQ(object->allowedUserIds, std::vector<std::string>{"a"});
  EXPECT_EQ(object->maxMessageLength, 5u);
  EXPECT_EQ(object->cooldownSeconds, 2u);

  // The positional form follows a fixed order: response mode, user ids, conversation ids, prefix,
  // maximum length, and then the limits. A shorter array is fine: this one ends after the fifth
  // entry, so the rate limit stays at 10.
  auto array = parse_rules(R"({"rules":["private_only",[],["c"],"!",7]})", false);
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->responseMode, "private_only");
  EXPECT_EQ(array->allowedConversationIds, std::vector<std::string>{"c"});
  EXPECT_EQ(array->triggerPrefix, "!");
  EXPECT_EQ(array->maxMessageLength, 7u);
  EXPECT_EQ(array->rateLimitPerMinute, 10u);
}

TEST(ChannelRulesRead, MalformedRulesAreRefusedWithTheReadersDescription) {
  const std::string prefix = "Channel response rules are invalid: ";
  // Wrong types are refused, not converted: a quoted number, a negative or fractional count, and a
  // number inside an id list all fail. So does a positional array of eight entries.
  for (const char* config :
       {R"({"rules":null})", R"({"rules":{"maxMessageLength":"5"}})", R"({"rules":{"cooldownSeconds":-1}})",
        R"({"rules":{"rateLimitPerMinute":1.5}})", R"({"rules":{"allowedUserIds":[1]}})",
        R"({"rules":{"triggerPrefix":null}})", R"({"rules":["a",[],[],"",1,2,3,4]})", R"({"rules":7})"}) {
    auto rules = parse_rules(config, false);
    ASSERT_FALSE(rules.ok()) << config;
    EXPECT_TRUE(text::starts_with(rules.error(), prefix)) << rules.error();
    // Only the presence of a description after the prefix is required, so the reader's wording may
    // change freely.
    EXPECT_GT(rules.error().size(), prefix.size()) << config;
  }
  // Text that is not JSON at all gets a message of its own, without the rules prefix.
  auto not_json = parse_rules("{", true);
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error(), "频道配置必须是有效 JSON");
  // A result of 0 from rfind means the error begins with the prefix, not merely that it contains
  // it.
  EXPECT_EQ(parse_rules(R"({"rules":null})", true).error().rfind("频道响应规则无效: ", 0), 0u);
}

class ChannelRulesCheck : public ChannelsDb {
 protected:
  Result<channels::runtime::RuleOutcome> check(const ChannelRules& rules, const channels::ChannelMessageInput& m,
                                               const std::string& text) {
    // The guard has to outlive the call, because check_rules works on the connection it holds.
    auto conn = db.state().db.lock();
    return channels::runtime::check_rules(*conn.value(), channel, rules, m, text, false);
  }
  void SetUp() override {
    ChannelsDb::SetUp();
    channel = open_channel();
  }
  std::string channel;
};

TEST_F(ChannelRulesCheck, EachRuleStopsOrPassesAsConfigured) {
  struct Case {
    std::string name;
    // Receives both the rules and the message, so a case can change either side of the comparison.
    std::function<void(ChannelRules&, channels::ChannelMessageInput&)> arrange;
    std::string text;
    std::string status;  // "" = passes
    std::string result;  // cleaned text, or the reason
  };
  // Zero turns both limits off, leaving only the rule a case arranges to decide its outcome.
  auto no_limits = [](ChannelRules& r) { r.rateLimitPerMinute = 0, r.cooldownSeconds = 0; };
  // Length is counted in characters after trimming: " 日本語 " is 3 characters, though 9 bytes
  // without its spaces, so a limit of 3 lets it pass. Ids and the prefix are trimmed too, but
  // letter case must match. "/ask   what now" becomes "what now". A maximum length of zero is a
  // real limit that refuses "a", unlike a zero rate limit, which means no limit.
  std::vector<Case> cases = {
      {"exactly the limit, multi-byte counted once", [](ChannelRules& r, auto&) { r.maxMessageLength = 3; }, " 日本語 ",
       "", "日本語"},
      {"one over the limit", [](ChannelRules& r, auto&) { r.maxMessageLength = 3; }, "abcd", "rejected",
       "Message is too long and exceeds the 3-character limit."},
      {"too long wins over a sender outside the allow-list",
       [](ChannelRules& r, auto& m) { r.maxMessageLength = 1, r.allowedUserIds = {"x"}, m.senderId = "y"; }, "ab",
       "rejected", "Message is too long and exceeds the 1-character limit."},
      {"allow-list entry trimmed", [](ChannelRules& r, auto& m) { r.allowedUserIds = {" u1 "}, m.senderId = "u1 "; },
       "hi", "", "hi"},
      {"no sender with an allow-list", [](ChannelRules& r, auto& m) { r.allowedUserIds = {"u1"}, m.senderId.reset(); },
       "hi", "rejected", "Sender is not in the channel user allowlist."},
      {"sender ids are case-sensitive", [](ChannelRules& r, auto& m) { r.allowedUserIds = {"U1"}, m.senderId = "u1"; },
       "hi", "rejected", "Sender is not in the channel user allowlist."},
      {"conversation outside the allow-list", [](ChannelRules& r, auto&) { r.allowedConversationIds = {"other"}; },
       "hi", "rejected", "External conversation is not in the channel conversation allowlist."},
      {"group without mention", [](ChannelRules&, auto& m) { m.conversationType = "group"; }, "hi", "ignored",
       "Group message did not mention the bot, so it was ignored."},
      {"group with mention", [](ChannelRules&, auto& m) { m.conversationType = "group", m.mentioned = true; }, "hi", "",
       "hi"},
      {"capitalised type is not a group", [](ChannelRules&, auto& m) { m.conversationType = "GROUP"; }, "hi", "", "hi"},
      {"private only", [](ChannelRules& r, auto& m) { r.responseMode = "private_only", m.conversationType = "group"; },
       "hi", "ignored", "This channel is set to respond only to private chats."},
      {"prefix removed with the spaces after it", [](ChannelRules& r, auto&) { r.triggerPrefix = " /ask "; },
       "/ask   what now", "", "what now"},
      {"prefix alone", [](ChannelRules& r, auto&) { r.triggerPrefix = "/ask"; }, " /ask ", "ignored",
       "Message is empty after removing the trigger prefix, so it was ignored."},
      {"prefix in another case", [](ChannelRules& r, auto&) { r.triggerPrefix = "/ask"; }, "/ASK hi", "ignored",
       "Message did not use the trigger prefix \"/ask\", so it was ignored."},
      {"blank text without a prefix", [](ChannelRules&, auto&) {}, "   ", "ignored",
       "Message is empty after removing the trigger prefix, so it was ignored."},
      {"zero length limit", [](ChannelRules& r, auto&) { r.maxMessageLength = 0; }, "a", "rejected",
       "Message is too long and exceeds the 0-character limit."},
  };
  for (auto& c : cases) {
    // Fresh rules for each case keep one arrangement from leaking into the next.
    ChannelRules rules;
    no_limits(rules);
    auto m = message(channel, c.text);
    // Runs last, so a case can override both the switched-off limits and the fields the message
    // helper filled in.
    c.arrange(rules, m);
    auto outcome = check(rules, m, c.text);
    ASSERT_TRUE(outcome.ok()) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->passed, c.status.empty()) << c.name;
    // The expected result is the cleaned text when the message passes and the reason when it is
    // stopped.
    EXPECT_EQ(outcome->passed ? outcome->text : outcome->reason, c.result) << c.name;
    if (!c.status.empty()) {
      EXPECT_EQ(outcome->status, c.status) << c.name;
    }
  }
}

TEST_F(ChannelRulesCheck, RateLimitCountsEveryInboundRowOfTheLastMinute) {
  ChannelRules rules;
  // With the cooldown off, a refusal here can only come from the rate limit.
  rules.cooldownSeconds = 0;
  rules.rateLimitPerMinute = 3;
  // Two recent rows of any status, and one outside the window.
  db.exec("INSERT INTO channel_messages (id, channel_id, direction, content, status, created_at) VALUES "
          "('a', ?1, 'inbound', 'x', 'rejected', ?2), ('b', ?1, 'inbound', 'x', 'success', ?2), "
          "('c', ?1, 'inbound', 'x', 'success', ?3), ('d', ?1, 'outbound', 'x', 'success', ?2)",
          channel, util::now_ms() - 1000, util::now_ms() - channels::runtime::kRateWindowMs - 1000);
  auto m = message(channel, "hi");
  // Rows a and b count, c is a second too old and d is outbound. That makes 2 of 3, so the message
  // passes.
  ASSERT_TRUE(check(rules, m, "hi")->passed);

  db.exec("INSERT INTO channel_messages (id, channel_id, direction, content, status, created_at) VALUES "
          "('e', ?1, 'inbound', 'x', 'ignored', ?2)",
          channel, util::now_ms());
  // Row e, though ignored, brings the count to 3. Reaching the limit is enough to refuse the next
  // message.
  auto limited = check(rules, m, "hi");
  EXPECT_EQ(limited->status, "rate_limited");
  EXPECT_EQ(limited->reason, "Channel reached the limit of 3 messages per minute.");

  // The same three rows are still stored, yet zero lets the message through.
  rules.rateLimitPerMinute = 0;
  EXPECT_TRUE(check(rules, m, "hi")->passed);
}

TEST_F(ChannelRulesCheck, CooldownCountsOnlyAnsweredMessagesOfTheSameConversation) {
  reply_with("ok");
  // Sends a message through full processing so that conv-1 has an answered one. The reply must be
  // set up beforehand.
  ASSERT_TRUE(process(message(channel, "first", "conv-1")).ok());
  ChannelRules rules;
  // Both limits report "rate_limited", so this one is turned off and the reason is compared as
  // well.
  rules.rateLimitPerMinute = 0;
  rules.cooldownSeconds = 60;

  auto same = check(rules, message(channel, "again", "conv-1"), "again");
  EXPECT_EQ(same->status, "rate_limited");
  EXPECT_EQ(same->reason, "External conversation is still within the 60-second cooldown.");
  // Same channel, other conversation: the cooldown is kept per conversation and does not spread.
  EXPECT_TRUE(check(rules, message(channel, "hi", "conv-2"), "hi")->passed);
}

}  // namespace
}  // namespace channels_test
