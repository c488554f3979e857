// The schema a new database gets: its objects, constraints, defaults and the
// deletes that follow references.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/agent_capabilities.h"
#include "db/schema.h"
#include "db_test_support.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

// Each test opens a new database through the fixture and then asks SQLite itself what it holds:
// the catalogue of tables, indexes and triggers, the text of column defaults, the errors for bad
// rows, and the rows left after a delete. The expected lists are exact, so adding an object, even
// in a migration, means changing them here. Two tests run the schema batches again by hand over a
// database already in use. The constraint and delete tests build on rows that opening seeds, such
// as the agents and `kb_default`.
class SchemaTest : public dbtest::DatabaseTest {};

// Vectors compare element by element, so order counts. Sorting here lets the expected names stay
// grouped by subject, while `object_names` has to return its names in the same plain byte order.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(SchemaTest, NewFileGetsEveryTableIndexAndTriggerAtTheCurrentVersion) {
  auto db = open();
  // Settings are stored as text, so the version is compared as the string "14". A new migration
  // changes this value as well as the step list in the open tests.
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  // The full-text table counts as several: FTS5 keeps the `_config`, `_data`, `_docsize` and
  // `_idx` tables beside the virtual table. A `_content` table is not expected, because the index
  // does not store its own copy of the text; declaring it without that option would add one and
  // fail here.
  EXPECT_EQ(dbtest::object_names(db, "table"),
            sorted({"agents", "sessions", "messages", "app_settings", "model_providers", "knowledge_bases",
                    "knowledge_documents", "knowledge_chunks", "agent_knowledge_bases", "knowledge_sources",
                    "knowledge_source_secrets", "agent_knowledge_sources", "memories", "skills", "mcp_servers",
                    "channels", "channel_bindings", "channel_messages", "channel_contacts",
                    "channel_message_attachments", "channel_turns", "message_attachments", "tasks", "task_runs", "skill_invocations",
                    "message_run_steps", "agent_workflow_runs", "session_context_summaries", "token_usage",
                    "app_logs", "agent_memory_docs", "knowledge_chunks_fts", "knowledge_chunks_fts_config",
                    "knowledge_chunks_fts_data", "knowledge_chunks_fts_docsize", "knowledge_chunks_fts_idx"}));
  // Indexes SQLite makes for itself, named `sqlite_autoindex_...`, are absent although
  // `skills.name` is unique, so `object_names` has to leave them out. Only indexes created by name
  // belong in this list.
  EXPECT_EQ(dbtest::object_names(db, "index"),
            sorted({"idx_sessions_updated_at",
                    "idx_messages_session_created_at",
                    "idx_memories_updated_at",
                    "idx_mcp_servers_enabled",
                    "idx_model_providers_default",
                    "idx_message_attachments_session_message",
                    "idx_message_attachments_status",
                    "idx_skill_invocations_session_created_at",
                    "idx_skill_invocations_message",
                    "idx_message_run_steps_session_message",
                    "idx_message_run_steps_request",
                    "idx_agent_workflow_runs_session_created",
                    "idx_agent_workflow_runs_agent_created",
                    "idx_session_context_summaries_updated_at",
                    "idx_token_usage_created_at",
                    "idx_token_usage_agent_created",
                    "idx_token_usage_channel_created",
                    "idx_app_logs_created_at",
                    "idx_app_logs_level_created",
                    "idx_app_logs_area_created",
                    "idx_knowledge_bases_updated_at",
                    "idx_knowledge_documents_base_updated_at",
                    "idx_knowledge_chunks_doc_index",
                    "idx_knowledge_chunks_base_updated_at",
                    "idx_knowledge_chunks_enabled",
                    "idx_agent_knowledge_bases_base",
                    "idx_knowledge_sources_enabled",
                    "idx_agent_knowledge_sources_source",
                    "idx_channels_type",
                    "idx_channels_enabled",
                    "idx_channel_bindings_channel_external",
                    "idx_channel_messages_channel_created",
                    "idx_channel_messages_session_created",
                    "idx_channel_message_attachments_message",
                    "idx_channel_turns_state_created",
                    "idx_channel_turns_conversation",
                    "idx_channel_contacts_updated",
                    "idx_tasks_enabled_next_run",
                    "idx_tasks_updated_at",
                    "idx_task_runs_task_created",
                    "idx_task_runs_session",
                    // Added by the MCP-server step and the version-1 migration.
                    "idx_mcp_servers_builtin_key",
                    "idx_token_usage_provider_created",
                    "idx_channel_messages_message"}));
  EXPECT_EQ(dbtest::object_names(db, "trigger"),
            sorted({"knowledge_chunks_fts_ai", "knowledge_chunks_fts_ad", "knowledge_chunks_fts_au",
                    // Added by the version-11 migration.
                    "mcp_servers_revision_update", "mcp_mirror_revision_insert", "mcp_mirror_revision_update",
                    "mcp_mirror_revision_delete"}));
  // Only the migration gives memories these two columns, new databases included.
  auto memory_columns = dbtest::columns(db, "memories");
  // Column order is part of the check. SQLite appends a column added by ALTER TABLE, so `agent_id`
  // and `session_id` come after `updated_at`; moving them into the table's CREATE statement at
  // another position would make new files differ from migrated ones.
  EXPECT_EQ(memory_columns, (std::vector<std::string>{"id", "scope", "content", "confidence", "created_at",
                                                       "updated_at", "agent_id", "session_id"}));
}

// Reads the seeded values, changes one as a user would, and runs the base batch again. The batch
// may only fill in keys that are absent; a seed that replaced existing rows would put the default
// address back and fail the last check.
TEST_F(SchemaTest, TheLegacyModelSettingsAreSeededOnce) {
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'model_base_url'"),
            std::string(db::schema::kDefaultModelBaseUrl));
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'model_api_key'"), "");
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'model_name'"), "");
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'model_temperature'"), "0.7");
  exec(db, "UPDATE app_settings SET value = 'http://127.0.0.1:9/v1' WHERE key = 'model_base_url'");
  // The batch is run directly because opening again would not reach it: a file already at version
  // 14 skips the base schema step.
  exec(db, db::schema::base_batch());
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'model_base_url'"), "http://127.0.0.1:9/v1");
}

TEST_F(SchemaTest, RunningBothBatchesAgainChangesNothing) {
  auto db = open();
  // The chunk below names this document, so the document goes in first. `kb_default` is not
  // inserted by the test; it comes from opening the database.
  exec(db, "INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) "
           "VALUES ('doc_1', 'kb_default', 'Doc', 1, 1)");
  // Gives the full-text index something to hold, so the batches are repeated over a filled index
  // and not just over empty tables.
  exec(db, "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, created_at, "
           "updated_at) VALUES ('chunk_1', 'doc_1', 'kb_default', 'T', 'indexed words', 1, 1)");
  // Taken after the inserts, so both the seeded rows and the test's own are part of the
  // comparison.
  auto before = dbtest::dump(db);
  // The first round runs over the fully migrated schema, the second over whatever the first left.
  // Base comes before knowledge, the same order as when a new file is opened.
  for (int round = 0; round < 2; ++round) {
    exec(db, db::schema::base_batch());
    exec(db, db::schema::knowledge_batch());
  }
  EXPECT_EQ(dbtest::dump(db), before);
}

// Compares the source text of each default, not the value it yields. Text defaults therefore keep
// their SQL quotes, as in `'global'`, and numbers have none: a column declared with 0.70 would
// fail against "0.7".
TEST_F(SchemaTest, DeclaredDefaults) {
  auto db = open();
  struct Case {
    const char* table;
    const char* column;
    // A `std::string` and not a `const char*`, because the first case is put together at run time.
    std::string literal;
  };
  // The first entry ties the SQL default to the C++ one: it serializes a default-constructed
  // `AgentCapabilities` and adds quotes. Changing a default in that struct, or the way it is
  // written as JSON, needs the same change in the column's declaration, down to key order and
  // spacing.
  const std::vector<Case> cases = {
      {"agents", "capabilities_json", "'" + agents::capabilities_to_json(AgentCapabilities{}) + "'"},
      {"agents", "default_model", "'openai-compatible'"},
      {"memories", "scope", "'global'"},
      {"memories", "confidence", "'中'"},
      {"token_usage", "channel_type", "'local'"},
      {"token_usage", "channel_name", "'本地'"},
      {"skills", "handler_type", "'manual'"},
      {"skills", "permission_level", "'disabled'"},
      {"mcp_servers", "transport", "'stdio'"},
      {"mcp_servers", "permission_level", "'safe'"},
      {"mcp_servers", "source", "'custom'"},
      {"mcp_servers", "args_json", "'[]'"},
      {"model_providers", "temperature", "0.7"},
      {"model_providers", "capabilities_json", "'{}'"},
      {"message_attachments", "status", "'draft'"},
      {"knowledge_documents", "status", "'ready'"},
      {"knowledge_sources", "timeout_ms", "5000"},
      {"knowledge_sources", "top_k", "6"},
      {"knowledge_sources", "retrieval_mode", "'auto'"},
      {"knowledge_chunks", "enabled", "1"},
      {"channels", "enabled", "0"},
      {"channels", "status", "'disabled'"},
      {"channel_message_attachments", "status", "'pending'"},
      {"tasks", "timezone", "'Asia/Shanghai'"},
      {"tasks", "trigger_type", "'manual'"},
      {"tasks", "task_type", "'scheduled'"},
      {"task_runs", "status", "'running'"},
      {"agent_workflow_runs", "kind", "'chat'"},
      {"skill_invocations", "status", "'success'"},
      {"app_logs", "source", "'backend'"},
  };
  for (const auto& c : cases) {
    auto literal = db.query_row("SELECT dflt_value FROM pragma_table_info(?1) WHERE name = ?2",
                                [](const sqlite::Statement& row) { return row.column_text(0); }, c.table, c.column);
    // This stops the test, since the next line reads the result. The comparison after it only
    // records a failure, so one run lists every default that differs.
    ASSERT_TRUE(literal.ok()) << c.table << "." << c.column << ": " << literal.error();
    EXPECT_EQ(*literal, c.literal) << c.table << "." << c.column;
  }
}

TEST_F(SchemaTest, ConstraintsRejectBadRows) {
  auto db = open();
  // The session takes whichever seeded agent comes first, so no agent id is fixed here, and the
  // usage row copies its agent from that session. With no seeded agent both SELECTs would find
  // nothing and insert no rows, without an error.
  exec(db, "INSERT INTO skills (id, name, created_at, updated_at) VALUES ('s1', 'calc', 1, 1);"
           "INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('c1', 'wecom', 'W', 1, 1);"
           "INSERT INTO sessions (id, agent_id, title, created_at, updated_at) "
           "  SELECT 'session_x', id, 'T', 1, 1 FROM agents LIMIT 1;"
           "INSERT INTO token_usage (id, request_id, session_id, agent_id, created_at) "
           "  SELECT 'u1', 'req-1', 'session_x', agent_id, 1 FROM sessions WHERE id = 'session_x';");
  struct Case {
    const char* what;
    const char* sql;
    const char* error;
  };
  // Each statement is meant to break one rule only. The second skill has a fresh id, `s2`, so the
  // clash is on the name `calc` and not on the primary key; the bad message uses the existing
  // `session_x`, so its role is what fails. SQLite names the column for UNIQUE, quotes the source
  // expression for an unnamed CHECK, and gives no detail for a foreign key, so even respacing a
  // CHECK changes the text expected here.
  const Case cases[] = {
      {"second skill with a name", "INSERT INTO skills (id, name, created_at, updated_at) VALUES ('s2', 'calc', 1, 1)",
       "UNIQUE constraint failed: skills.name"},
      {"second usage row for a request",
       "INSERT INTO token_usage (id, request_id, session_id, agent_id, created_at) "
       "SELECT 'u2', 'req-1', 'session_x', agent_id, 1 FROM sessions WHERE id = 'session_x'",
       "UNIQUE constraint failed: token_usage.request_id"},
      {"second channel of a type",
       "INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('c2', 'wecom', 'X', 1, 1)",
       "UNIQUE constraint failed: channels.channel_type"},
      {"session of an unknown agent",
       "INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES ('s', 'agent_none', 'T', 1, 1)",
       "FOREIGN KEY constraint failed"},
      {"message role outside the three",
       "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('m', 'session_x', 'tool', '', 1)",
       "CHECK constraint failed: role IN ('system', 'user', 'assistant')"},
      {"log level outside the three",
       "INSERT INTO app_logs (id, level, area, message, created_at) VALUES ('l', 'DEBUG', 'a', 'm', 1)",
       "CHECK constraint failed: level IN ('ERROR', 'WARN', 'INFO')"},
      {"channel message direction",
       "INSERT INTO channel_messages (id, channel_id, direction, created_at) VALUES ('cm', 'c1', 'sideways', 1)",
       "CHECK constraint failed: direction IN ('inbound', 'outbound')"},
  };
  for (const auto& c : cases) {
    // Called on the connection itself, since failure is the wanted result. A rejected statement
    // leaves no row behind, so each case meets the same data.
    auto result = db.execute(c.sql);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
}

// Two agents are set up with linked rows, and one is deleted. Rows belonging to its sessions must
// go, while rows that merely mention the agent stay with the reference set to NULL. This relies on
// foreign keys being enforced on the connection, which is a setting of each connection in SQLite.
TEST_F(SchemaTest, DeletingAnAgentRemovesItsConversationsAndUnlinksTheRest) {
  auto db = open();
  // Parents are inserted before the rows that refer to them. The two workflow runs tell the two
  // references apart: `run_a` is in agent_a's own session, while `run_in_b` has agent_a working in
  // agent_b's session.
  exec(db, R"sql(
INSERT INTO agents (id, name, created_at, updated_at) VALUES ('agent_a', 'A', 1, 1), ('agent_b', 'B', 1, 1);
INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES ('sa', 'agent_a', 'A', 1, 1), ('sb', 'agent_b', 'B', 1, 1);
INSERT INTO messages (id, session_id, role, content, created_at) VALUES ('ma', 'sa', 'user', 'hi', 1), ('mb', 'sb', 'assistant', 'yo', 2);
INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, started_at, created_at, updated_at)
  VALUES ('step_b', 'sb', 'r', 'mb', 'p', 'l', 1, 1, 1);
INSERT INTO agent_workflow_runs (id, request_id, session_id, agent_id, started_at, created_at, updated_at)
  VALUES ('run_a', 'ra', 'sa', 'agent_a', 1, 1, 1), ('run_in_b', 'rb', 'sb', 'agent_a', 1, 1, 1);
INSERT INTO token_usage (id, request_id, session_id, message_id, agent_id, created_at) VALUES ('u_b', 'rb', 'sb', 'mb', 'agent_b', 1);
INSERT INTO channels (id, channel_type, name, default_agent_id, created_at, updated_at) VALUES ('ch', 'feishu', 'F', 'agent_a', 1, 1);
INSERT INTO tasks (id, name, agent_id, created_at, updated_at) VALUES ('t', 'T', 'agent_a', 1, 1);
INSERT INTO agent_knowledge_bases (agent_id, knowledge_base_id, created_at) VALUES ('agent_a', 'kb_default', 1);
)sql");
  exec(db, "DELETE FROM agents WHERE id = 'agent_a'");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sessions WHERE id = 'sa'"), 0);
  // The message holds no agent id, so it can only go in two steps: the agent removes session `sa`,
  // and the session removes `ma`.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE id = 'ma'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_workflow_runs WHERE id = 'run_a'"), 0);
  // The run survives because its session `sb` does; only the agent reference is cleared. `ifnull`
  // turns that NULL into a visible word, so it cannot be mistaken for an empty string.
  EXPECT_EQ(text(db, "SELECT ifnull(agent_id, 'NULL') FROM agent_workflow_runs WHERE id = 'run_in_b'"), "NULL");
  EXPECT_EQ(text(db, "SELECT ifnull(default_agent_id, 'NULL') FROM channels WHERE id = 'ch'"), "NULL");
  EXPECT_EQ(text(db, "SELECT ifnull(agent_id, 'NULL') FROM tasks WHERE id = 't'"), "NULL");
  // A link row has no use without its agent, so here the row itself goes, unlike the channel and
  // the task above.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agent_knowledge_bases WHERE agent_id = 'agent_a'"), 0);

  // A message takes its run steps with it; its usage row stays, unlinked.
  exec(db, "DELETE FROM messages WHERE id = 'mb'");
  // No WHERE is needed: `step_b` is the only run step the test inserted.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM message_run_steps"), 0);
  EXPECT_EQ(text(db, "SELECT ifnull(message_id, 'NULL') FROM token_usage WHERE id = 'u_b'"), "NULL");
}

}  // namespace
