// The stored schema version: how it is read, and what an open does with each
// kind of stored value.
#include <gtest/gtest.h>

#include "db/schema_version.h"
#include "db_test_support.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

TEST(SchemaVersionText, ParsesSignedDecimalsAndReadsEverythingElseAsZero) {
  struct Case {
    std::string_view stored;
    int64_t version;
  };
  const Case cases[] = {
      {"8", 8},        {"+7", 7},   {"-3", -3},  {"0012", 12}, {"9223372036854775807", INT64_MAX},
      {"", 0},         {"abc", 0},  {" 8", 0},   {"8 ", 0},    {"8.0", 0},
      {"+-1", 0},      {"+", 0},    {"-", 0},    {"0x10", 0},  {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(db::parse_schema_version(c.stored), c.version) << "'" << c.stored << "'";
}

class StoredVersionTest : public dbtest::DatabaseTest {
 protected:
  // A current database prepared so that each later step of an open leaves a
  // visible trace: a missing kb_default, no provider, an inbound channel
  // message waiting for its link, and a look-alike MCP server.
  void prepare(std::optional<std::string> version) {
    auto db = open();
    exec(db, R"sql(
DELETE FROM agent_knowledge_bases;
DELETE FROM knowledge_bases WHERE id = 'kb_default';
DELETE FROM model_providers;
INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('ch', 'wecom', 'W', 1, 1);
INSERT INTO messages (id, session_id, role, content, created_at)
  SELECT 'message_user', id, 'user', 'hello', 200 FROM sessions LIMIT 1;
INSERT INTO channel_messages (id, channel_id, session_id, direction, content, created_at)
  SELECT 'cm_in', 'ch', id, 'inbound', 'hello', 100 FROM sessions LIMIT 1;
INSERT INTO mcp_servers (id, name, command, args_json, created_at, updated_at)
  VALUES ('mcp_1', 'graph', 'CodeGraph', '["serve","--mcp"]', 1, 1);
)sql");
    if (version) {
      exec(db, "UPDATE app_settings SET value = '" + *version + "' WHERE key = 'schema_version'");
    } else {
      exec(db, "DELETE FROM app_settings WHERE key = 'schema_version'");
    }
  }
};

TEST_F(StoredVersionTest, EachStoredValueLeadsWhereItShould) {
  struct Case {
    std::optional<std::string> stored;
    std::string after;
    bool batches_run;     // kb_default inserted again
    bool migration_runs;  // provider seeded again, channel message linked
  };
  const Case cases[] = {
      {std::nullopt, "14", true, true},
      {"abc", "14", true, true},
      {"-4", "14", true, true},
      {"0", "14", true, true},
      {"5", "14", true, false},
      {"8", "14", true, false},
      {"9", "14", true, false},
      {"10", "14", true, false},
      {"11", "14", true, false},
      {"12", "14", true, false},
      {"13", "14", true, false},
      {"14", "14", false, false},
      {"15", "15", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    std::filesystem::remove(db_file());
    prepare(c.stored);
    auto db = open();
    EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), c.after);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM knowledge_bases WHERE id = 'kb_default'"), c.batches_run ? 1 : 0);
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM model_providers WHERE is_default = 1"), c.migration_runs ? 1 : 0);
    EXPECT_EQ(text(db, "SELECT ifnull(message_id, 'NULL') FROM channel_messages WHERE id = 'cm_in'"),
              c.migration_runs ? "message_user" : "NULL");
    // The MCP-server step runs on every path, the fast one included.
    EXPECT_EQ(text(db, "SELECT source || '/' || builtin_key FROM mcp_servers WHERE id = 'mcp_1'"),
              "builtin/codegraph");
  }
}

TEST_F(StoredVersionTest, VersionWritesUseTheSettingsRow) {
  auto db = open();
  ASSERT_TRUE(db::write_schema_version(db, 42).ok());
  EXPECT_EQ(db::read_schema_version(db), 42);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM app_settings WHERE key = 'schema_version'"), 1);
  exec(db, "DROP TABLE app_settings");
  EXPECT_EQ(db::read_schema_version(db), 0);
  EXPECT_FALSE(db::write_schema_version(db, 8).ok());
}

}  // namespace
