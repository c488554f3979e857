// Token usage rows: the provider's counts or the length estimate, the
// session's channel, and one row per request.
#include <gtest/gtest.h>

#include "chat/token_usage.h"
#include "platform/ids.h"
#include "sessions/session_db.h"

namespace {

using chat::TokenUsage;
using chat::commands::record_token_usage;
using chat::commands::usage_counts;

// Checks how token counts are chosen and how they are stored as one row per request. usage_counts
// is tested on plain values, with this helper supplying replies that have more bytes than
// characters. The fixture then calls record_token_usage on a session database and reads the rows
// back with SQL. Its tests change the language, the channel binding or the agent between two
// calls, and each call works with what is set at that moment, so the order of the statements
// matters.
std::string chinese(int characters) {
  std::string out;
  for (int n = 0; n < characters; ++n) out += "字";
  return out;
}

TEST(TokenCounts, ProviderCountsOrTheCharacterEstimate) {
  struct Case {
    std::optional<TokenUsage> usage;
    int64_t history_chars;
    std::string content;
    std::string reply;
    TokenUsage expected;
    bool estimated;
  };
  // Provider counts are used as they come, with negatives raised to 0: a total of -1 becomes 0 and
  // is not recomputed from the 7. An estimate is characters / 3.2, rounded up and at least 1 on
  // each side. Sixteen Chinese characters give 5, where their 48 bytes would give 15. A history of
  // 16 plus 8 characters of content gives 24 / 3.2 = 7.5, so 8.
  const Case cases[] = {
      {TokenUsage{0, 0, 0}, 0, "hello", "world", {0, 0, 0}, false},
      {TokenUsage{-5, 7, -1}, 0, "", "", {0, 7, 0}, false},
      {std::nullopt, 0, "", std::string(10, 'x'), {1, 4, 5}, true},  // ceil(10 / 3.2) = 4; empty prompt counts 1
      {std::nullopt, 0, "abc", "", {1, 1, 2}, true},
      {std::nullopt, 0, "", chinese(16), {1, 5, 6}, true},  // characters, not bytes
      {std::nullopt, 16, "12345678", "x", {8, 1, 9}, true},   // the history's characters join the prompt side
      {std::nullopt, -4, "abc", "x", {1, 1, 2}, true},        // a negative count adds nothing
  };
  for (const auto& c : cases) {
    bool estimated = false;
    EXPECT_EQ(usage_counts(c.usage, c.history_chars, c.content, c.reply, &estimated), c.expected) << c.reply;
    EXPECT_EQ(estimated, c.estimated);
  }
}

class TokenUsageRows : public ::testing::Test {
 protected:
  // The agent comes first, then the session, then the message, since each needs the id before it.
  // The provider name and the model are both padded because they are treated differently when
  // stored.
  void SetUp() override {
    agent = db.add_agent("Counter");
    session = db.add_session(agent);
    reply_id = db.add_message(session, "assistant", "done", 5);
    settings.providerId = "provider_x";
    settings.providerName = "  Acme  ";
    settings.model = " m-1 ";
  }

  // Passes no history and the texts "hi" and "done", so a call without usage estimates 1 + 2 = 3
  // tokens. The ids are read from the fixture's members, which lets a test change one before it
  // records.
  Status record(const std::string& request_id, std::optional<TokenUsage> usage = std::nullopt) {
    auto conn = db.state().db.lock();
    return record_token_usage(*conn.value(), request_id, session, reply_id, agent, settings, 0, "hi", "done", usage,
                              1234);
  }

  testdb::SessionDb db;
  std::string agent, session, reply_id;
  ModelSettings settings;
};

TEST_F(TokenUsageRows, LocalSessionInTheInterfaceLanguageWithProviderAndModel) {
  db.set_language("zh-CN");
  ASSERT_TRUE(record("request_a").ok());
  // In SQL, joining text with a NULL gives NULL, so COALESCE is needed for a local session, which
  // has no channel id. The provider name is stored trimmed, but the model keeps its spaces.
  EXPECT_EQ(db.text("SELECT channel_type || '|' || channel_name || '|' || COALESCE(channel_id, 'null') || '|' || "
                    "provider_id || '|' || provider_name || '|' || model || '|' || estimated || '|' || created_at "
                    "FROM token_usage WHERE request_id = 'request_a'"),
            "local|本地|null|provider_x|Acme| m-1 |1|1234");
  db.set_language("en");
  ASSERT_TRUE(record("request_b", TokenUsage{3, 4, 7}).ok());
  EXPECT_EQ(db.text("SELECT channel_name || '|' || total_tokens || '|' || estimated FROM token_usage "
                    "WHERE request_id = 'request_b'"),
            "Local|7|0");
}

TEST_F(TokenUsageRows, BoundChannelNamedByItsTypeOrItsOwnTrimmedName) {
  const std::string feishu = db.add_channel("feishu", "Team bot");
  db.exec("INSERT INTO channel_bindings (id, channel_id, external_conversation_id, session_id, agent_id, "
          "created_at, updated_at) VALUES ('b1', ?1, 'conv', ?2, ?3, 1, 1)",
          feishu, session, agent);
  ASSERT_TRUE(record("request_f").ok());
  // A feishu channel is stored under the name of its type, not under its own name "Team bot".
  EXPECT_EQ(db.text("SELECT channel_type || '|' || channel_name || '|' || channel_id FROM token_usage"),
            "feishu|Feishu|" + feishu);

  // Removes the first binding so that the session is bound to the custom channel alone.
  db.exec("DELETE FROM channel_bindings");
  const std::string custom = db.add_channel("custom_chat", "  Support desk  ");
  db.exec("INSERT INTO channel_bindings (id, channel_id, external_conversation_id, session_id, agent_id, "
          "created_at, updated_at) VALUES ('b2', ?1, 'conv', ?2, ?3, 1, 1)",
          custom, session, agent);
  ASSERT_TRUE(record("request_c").ok());
  EXPECT_EQ(db.text("SELECT channel_name FROM token_usage WHERE request_id = 'request_c'"), "Support desk");
}

TEST_F(TokenUsageRows, RecordingTwiceKeepsOneRowWithTheFirstIdAndUnknownAgentsFail) {
  ASSERT_TRUE(record("request_r", TokenUsage{1, 1, 2}).ok());
  auto first_id = db.text("SELECT id FROM token_usage WHERE request_id = 'request_r'");
  // The same request id updates the row: the total becomes 10, while the row's own id stays the
  // first one.
  ASSERT_TRUE(record("request_r", TokenUsage{5, 5, 10}).ok());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM token_usage WHERE request_id = 'request_r'"), 1);
  EXPECT_EQ(db.text("SELECT id FROM token_usage WHERE request_id = 'request_r'"), first_id);
  EXPECT_EQ(db.count("SELECT total_tokens FROM token_usage WHERE request_id = 'request_r'"), 10);

  // record reads this member, so the next call names an agent that is not in the database and must
  // report a failure.
  agent = "agent_missing";
  EXPECT_FALSE(record("request_x").ok());
}

}  // namespace
