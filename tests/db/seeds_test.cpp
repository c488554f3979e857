// The rows a new database is seeded with, in the language of the system
// locale, and the re-seeding of a database that lost its agents.
#include <gtest/gtest.h>

#include <cmath>

#include "app/agent_capabilities.h"
#include "db/seeds.h"
#include "db_test_support.h"
#include "platform/clock.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

// The SQL texts below spell this value out as 1700000000123, so a change here has to be made there
// too.
constexpr int64_t kSeedTime = 1'700'000'000'123;

class SeedTest : public dbtest::DatabaseTest {
 protected:
  void SetUp() override {
    // The clock is fixed before a test body runs, because the seeding happens inside open() and
    // takes its times then. TearDown undoes the two steps in reverse order.
    DatabaseTest::SetUp();
    util::set_clock_for_testing([] { return kSeedTime; });
  }
  void TearDown() override {
    util::set_clock_for_testing({});
    DatabaseTest::TearDown();
  }
};

// An empty lang stands for a locale that is not set, which is expected to give the English rows.
struct Language {
  std::optional<std::string> lang;
  bool zh;
};

// Builds one "name|description|prompt" line per template, in template order, in the same shape as
// seeded_agents(), so a single string comparison covers texts, number and order of the agents.
std::string expected_agents(bool zh) {
  std::string out;
  for (const auto& agent : db::seeds::default_agent_templates()) {
    out += std::string(zh ? agent.name_zh : agent.name_en) + "|" +
           std::string(zh ? agent.description_zh : agent.description_en) + "|" +
           std::string(zh ? agent.system_prompt_zh : agent.system_prompt_en) + "\n";
  }
  return out;
}

std::string seeded_agents(const sqlite::Connection& db) {
  // Without the ORDER BY the row order would be unspecified; rowid gives the order of insertion,
  // which must match that of the templates.
  auto rows = db.query_all("SELECT name || '|' || description || '|' || system_prompt FROM agents ORDER BY rowid",
                           [](const sqlite::Statement& row) { return row.column_text(0) + "\n"; });
  std::string out;
  // A failed query yields an empty string, so the comparison in the test fails instead of the
  // helper.
  for (const auto& row : rows.value_or({})) out += row;
  return out;
}

TEST_F(SeedTest, ANewDatabaseIsSeededInTheSystemLocalesLanguage) {
  const Language languages[] = {{std::nullopt, false}, {"en_US.UTF-8", false}, {"zh_CN.UTF-8", true}};
  for (const auto& language : languages) {
    SCOPED_TRACE(language.lang.value_or("(unset)"));
    dbtest::use_locale(language.lang);
    // The connection of the previous round closed at the end of the loop body, so the file can go
    // and open() has to create and seed a new one.
    std::filesystem::remove(db_file());
    auto db = open();
    const bool zh = language.zh;
    EXPECT_EQ(text(db, "SELECT name || '|' || description FROM knowledge_bases WHERE id = 'kb_default'"),
              zh ? "默认知识库|本地默认知识库" : "Default Knowledge Base|Local default knowledge base");
    EXPECT_EQ(text(db, "SELECT name FROM model_providers"), zh ? "默认供应商" : "Default Provider");
    EXPECT_EQ(seeded_agents(db), expected_agents(zh));
    // The inner join gives a row only if the welcome session's agent_id names an existing agent,
    // so the link is tested along with both texts.
    EXPECT_EQ(text(db, "SELECT s.title || '|' || a.name FROM sessions s JOIN agents a ON a.id = s.agent_id"),
              zh ? "欢迎使用 Veltrin|工作助手" : "Welcome to Veltrin|Work Assistant");
    EXPECT_EQ(text(db, "SELECT role || '|' || content FROM messages"),
              zh ? "assistant|本地数据库已经初始化。现在创建会话和发送消息都会保存到 SQLite，模型回复暂时还是占位实现。"
                 : "assistant|The local database has been initialized. New sessions and messages are now saved to "
                   "SQLite. Model replies are still placeholders until model settings are configured.");
  }
}

TEST_F(SeedTest, SeededRowsShareOneTimeAndTheDefaultFlags) {
  auto db = open();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agents"), 4);
  // One distinct combination means that the unordered LIMIT 1 query below may pick whichever agent
  // it likes.
  EXPECT_EQ(count(db, "SELECT COUNT(DISTINCT capabilities_json || default_model) FROM agents"), 1);
  EXPECT_EQ(text(db, "SELECT capabilities_json || ' ' || default_model FROM agents LIMIT 1"),
            agents::capabilities_to_json(AgentCapabilities{}) + " openai-compatible");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_knowledge_bases WHERE knowledge_base_id = 'kb_default' "
                      "AND created_at = 1700000000123"),
            4);
  for (const char* table : {"agents", "sessions", "knowledge_bases", "model_providers"}) {
    // Counts the rows that deviate in either column, so the expected number is 0 however many rows
    // a table holds.
    EXPECT_EQ(count(db, std::string("SELECT COUNT(*) FROM ") + table +
                            " WHERE created_at <> 1700000000123 OR updated_at <> 1700000000123"),
              0)
        << table;
  }
  // Here count() fetches the stored time itself, not a number of rows.
  EXPECT_EQ(count(db, "SELECT created_at FROM messages"), kSeedTime);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sessions WHERE workspace_dir IS NULL"), 1);
  // Ids are prefixed record ids.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agents WHERE id LIKE 'agent\\_%' ESCAPE '\\' AND length(id) = 42"), 4);
  // A bare underscore in LIKE matches any one character; the escape makes it literal, so
  // "providerX1" would not count.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM model_providers WHERE id LIKE 'provider\\_%' ESCAPE '\\'"), 1);
}

// The stored UI language says English and the locale Chinese, so the language of the new rows
// shows which of the two decided.
TEST_F(SeedTest, ADatabaseThatLostItsAgentsIsSeededAgainInTheLocaleNotTheUiLanguage) {
  {
    auto db = open();
    exec(db, "INSERT INTO app_settings (key, value) VALUES ('ui.language', 'en');"
             "UPDATE knowledge_bases SET name = 'Renamed' WHERE id = 'kb_default';"
             "DELETE FROM agents;");
  }
  dbtest::use_locale("zh_CN.UTF-8");
  auto db = open();
  EXPECT_EQ(seeded_agents(db), expected_agents(true));
  EXPECT_EQ(text(db, "SELECT title FROM sessions"), "欢迎使用 Veltrin");
  // Providers and knowledge bases are left as they were.
  EXPECT_EQ(text(db, "SELECT group_concat(name) FROM model_providers"), "Default Provider");
  EXPECT_EQ(text(db, "SELECT name FROM knowledge_bases WHERE id = 'kb_default'"), "Renamed");
}

TEST_F(SeedTest, ADatabaseWithoutAgentsOrDefaultKnowledgeBaseStillOpens) {
  {
    auto db = open();
    // The agents' links name kb_default, so the next open has to bring back the knowledge base as
    // well as the agents for the four links to exist.
    exec(db, "DELETE FROM agents; DELETE FROM knowledge_bases WHERE id = 'kb_default';");
  }
  auto db = open();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agents"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_knowledge_bases WHERE knowledge_base_id = 'kb_default'"), 4);
  EXPECT_EQ(text(db, "SELECT name FROM knowledge_bases WHERE id = 'kb_default'"), "Default Knowledge Base");
}

TEST_F(SeedTest, AgentsWithoutAWelcomeSessionAreLeftAlone) {
  {
    auto db = open();
    exec(db, "DELETE FROM sessions;");
  }
  auto db = open();
  // Still 4 and not 8: the missing session alone does not set off a second seeding.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agents"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sessions"), 0);
}

TEST(SeedTemperature, ReadsDecimalNumbersAndFallsBackTo07) {
  struct Case {
    std::string_view stored;
    double temperature;
  };
  // The whole text must be a finite number: one sign is accepted but "+-1" is not, a space on
  // either side or a decimal comma is refused, and 1e400 is beyond the range of a double.
  const Case cases[] = {
      {"0.2", 0.2}, {"1", 1.0},     {"+1.5", 1.5}, {"-0.5", -0.5}, {"2e-1", 0.2},  {".5", 0.5},
      {"", 0.7},    {"warm", 0.7},  {" 0.3", 0.7}, {"0.3 ", 0.7},  {"0,3", 0.7},   {"+-1", 0.7},
      {"NaN", 0.7}, {"inf", 0.7},   {"1e400", 0.7},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(db::seeds::parse_temperature(c.stored), c.temperature) << "'" << c.stored << "'";
  }
}

TEST_F(SeedTest, AnUnusableTemperatureStillGivesAProvider) {
  {
    auto db = open();
    // Version 0 makes the next open run the migration that seeds a provider; with the current
    // version stored, the emptied table would stay empty. The migration then meets "NaN" as the
    // temperature and has to use 0.7.
    exec(db, "DELETE FROM model_providers; UPDATE app_settings SET value = 'NaN' WHERE key = 'model_temperature';"
             "UPDATE app_settings SET value = '0' WHERE key = 'schema_version';");
  }
  auto db = open();
  auto temperature = db.query_row("SELECT temperature FROM model_providers",
                                  [](const sqlite::Statement& row) { return row.column_double(0); });
  // Stops the test when no row could be read, since the next line dereferences the result.
  ASSERT_TRUE(temperature.ok()) << temperature.error();
  EXPECT_DOUBLE_EQ(*temperature, 0.7);
}

}  // namespace
