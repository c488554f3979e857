// Bringing an older database to the current schema, and the MCP-server step
// that runs on every open.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/agent_capabilities.h"
#include "db/migrations.h"
#include "db_test_support.h"
#include "platform/json.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

// A database from before schema versions: tables without the columns that the
// version-1 migration adds, no channel_contacts, no full-text index, and the
// legacy model settings a user had saved.
constexpr std::string_view kLegacyDatabase = R"sql(
CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  system_prompt TEXT NOT NULL DEFAULT '', default_model TEXT NOT NULL DEFAULT 'openai-compatible',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE sessions (id TEXT PRIMARY KEY, agent_id TEXT NOT NULL, title TEXT NOT NULL,
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  FOREIGN KEY(agent_id) REFERENCES agents(id) ON DELETE CASCADE);
CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant')), content TEXT NOT NULL,
  created_at INTEGER NOT NULL, FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE CASCADE);
CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE model_providers (id TEXT PRIMARY KEY, name TEXT NOT NULL, base_url TEXT NOT NULL,
  api_key TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', temperature REAL NOT NULL DEFAULT 0.7,
  is_default INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE memories (id TEXT PRIMARY KEY, scope TEXT NOT NULL DEFAULT 'global', content TEXT NOT NULL,
  confidence TEXT NOT NULL DEFAULT '中', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE skills (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, description TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, enabled INTEGER NOT NULL DEFAULT 1,
  transport TEXT NOT NULL DEFAULT 'stdio', command TEXT NOT NULL DEFAULT '', args_json TEXT NOT NULL DEFAULT '[]',
  env_json TEXT NOT NULL DEFAULT '{}', url TEXT, permission_level TEXT NOT NULL DEFAULT 'safe',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE knowledge_bases (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE knowledge_documents (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL, title TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', file_type TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'ready', error TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, FOREIGN KEY(knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE);
CREATE TABLE channels (id TEXT PRIMARY KEY, channel_type TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0, status TEXT NOT NULL DEFAULT 'disabled', default_agent_id TEXT,
  config_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  FOREIGN KEY(default_agent_id) REFERENCES agents(id) ON DELETE SET NULL);
CREATE TABLE channel_messages (id TEXT PRIMARY KEY, channel_id TEXT NOT NULL, session_id TEXT,
  external_message_id TEXT, direction TEXT NOT NULL CHECK (direction IN ('inbound', 'outbound')),
  sender_id TEXT, sender_name TEXT, content TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'success',
  error TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL,
  FOREIGN KEY(channel_id) REFERENCES channels(id) ON DELETE CASCADE,
  FOREIGN KEY(session_id) REFERENCES sessions(id) ON DELETE SET NULL);
CREATE TABLE token_usage (id TEXT PRIMARY KEY, request_id TEXT NOT NULL UNIQUE, session_id TEXT NOT NULL,
  message_id TEXT, agent_id TEXT NOT NULL, channel_id TEXT, channel_type TEXT NOT NULL DEFAULT 'local',
  channel_name TEXT NOT NULL DEFAULT '本地', model TEXT NOT NULL DEFAULT '',
  prompt_tokens INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0, estimated INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);

INSERT INTO app_settings (key, value) VALUES ('model_base_url', 'http://127.0.0.1:8080/v1'),
  ('model_api_key', 'stored-key-text'), ('model_name', 'local-model'), ('model_temperature', 'warm');
INSERT INTO agents (id, name, created_at, updated_at) VALUES ('agent_old', 'Mine', 1, 1);
INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES ('s', 'agent_old', 'Chat', 1, 1);
INSERT INTO skills (id, name, created_at, updated_at) VALUES ('skill_old', 'old_tool', 1, 1);
INSERT INTO mcp_servers (id, name, command, created_at, updated_at) VALUES ('mcp_cg', 'CodeGraph', 'x', 1, 1);
INSERT INTO knowledge_bases (id, name, created_at, updated_at) VALUES ('kb_mine', 'Mine', 1, 1);
INSERT INTO knowledge_documents (id, knowledge_base_id, title, created_at, updated_at) VALUES ('doc_old', 'kb_mine', 'D', 1, 1);
INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('ch', 'wecom', 'W', 1, 1);
INSERT INTO messages (id, session_id, role, content, created_at) VALUES
  ('m_before', 's', 'user', 'hi', 50), ('m_other', 's', 'user', 'other', 120),
  ('m_reply', 's', 'assistant', 'hi', 130), ('m_first', 's', 'user', 'hi', 150), ('m_later', 's', 'user', 'hi', 300);
INSERT INTO channel_messages (id, channel_id, session_id, direction, content, created_at) VALUES
  ('in_hi', 'ch', 's', 'inbound', 'hi', 100), ('in_lost', 'ch', 's', 'inbound', 'gone', 100),
  ('out_hi', 'ch', 's', 'outbound', 'hi', 100);
)sql";

// An empty fixture that gives these tests a suite of their own. Each test leaves an older file at
// db_file() and then calls open(), which brings it up to date. googletest builds a new fixture
// object per test, so no test sees another's file.
class MigrationTest : public dbtest::DatabaseTest {};

// The names are sorted because SQLite's ALTER TABLE ADD COLUMN puts a new column last, while a new
// file may declare it in the middle. Comparing sorted lists accepts that difference and still
// catches a missing or extra column.
std::vector<std::string> sorted_columns(const sqlite::Connection& db, const std::string& table) {
  auto names = dbtest::columns(db, table);
  std::sort(names.begin(), names.end());
  return names;
}

// The legacy file has no schema_version row at all, so this covers the longest upgrade path. Its
// result is held against a database made from nothing in a second folder.
TEST_F(MigrationTest, ALegacyDatabaseEndsWithTheSchemaOfANewOne) {
  // The connection from raw() is a temporary that lives until the end of this statement, so it is
  // closed before open() touches the same file. Keep it unnamed, or two connections will overlap
  // during the upgrade.
  exec(raw(), kLegacyDatabase);
  auto db = open();

  // db_file() already holds the upgraded database, so the new one needs a folder of its own.
  // Declared before the connection, the folder is destroyed after it, and the file is closed by
  // the time it is removed.
  dbtest::ScratchDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // Names are compared here, not the SQL behind them: a table with another default or CHECK passes
  // this loop. SQLite's automatic indexes are left out by object_names().
  for (const char* type : {"table", "index", "trigger"}) {
    EXPECT_EQ(dbtest::object_names(db, type), dbtest::object_names(*fresh, type)) << type;
  }
  // A table missing from the upgraded file yields an empty column list rather than an error, so it
  // shows up here as a mismatch under its name.
  for (const auto& table : dbtest::object_names(*fresh, "table")) {
    EXPECT_EQ(sorted_columns(db, table), sorted_columns(*fresh, table)) << table;
  }
  // text() returns an optional, so a missing schema_version row fails the comparison just as a
  // wrong number does. A new schema version means changing this value here and in the other
  // upgrade tests.
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
}

TEST_F(MigrationTest, ExistingRowsGetTheNewColumnsDefaults) {
  exec(raw(), kLegacyDatabase);
  auto db = open();
  // The three values are joined without a separator: {} then manual then disabled. In SQL, ||
  // gives NULL as soon as one part is NULL, so one column added without its default spoils the
  // whole text.
  EXPECT_EQ(text(db, "SELECT parameters_schema || handler_type || permission_level FROM skills"),
            "{}manualdisabled");
  // The expected text comes from the program's own serializer applied to a default-constructed
  // value. The column default in the schema must therefore match that output character for
  // character, and a new capability field has to be reflected in both.
  EXPECT_EQ(text(db, "SELECT capabilities_json FROM agents WHERE id = 'agent_old'"),
            agents::capabilities_to_json(AgentCapabilities{}));
  // An empty string is not the same as no row: had the document been lost, text() would return
  // nullopt and the check would fail.
  EXPECT_EQ(text(db, "SELECT source_url FROM knowledge_documents WHERE id = 'doc_old'"), "");
  // The user's own agent stays the only one: nothing is seeded next to it.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM agents"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sessions"), 1);
  // The row's command is 'x' and its argument list is empty, so neither marks it as CodeGraph; its
  // name has to be enough.
  EXPECT_EQ(text(db, "SELECT source || '/' || builtin_key FROM mcp_servers WHERE id = 'mcp_cg'"),
            "builtin/codegraph");
}

// The legacy model_providers table is empty, and the settings live as four separate rows in
// app_settings. The upgrade has to gather them into one provider row and mark it as the default.
TEST_F(MigrationTest, TheFirstProviderCarriesTheSavedLegacySettings) {
  exec(raw(), kLegacyDatabase);
  auto db = open();
  // The query has neither WHERE nor ORDER BY. It is unambiguous as long as there is a single
  // provider, which the count at the end of the test confirms.
  auto provider = db.query_row(
      "SELECT name, base_url, api_key, model, temperature, is_default, capabilities_json FROM model_providers",
      [](const sqlite::Statement& row) {
        // std::to_string prints a double with six decimals, so 0.7 reads as 0.700000 in the
        // expected text.
        return row.column_text(0) + "|" + row.column_text(1) + "|" + row.column_text(2) + "|" +
               row.column_text(3) + "|" + std::to_string(row.column_double(4)) + "|" +
               std::to_string(row.column_int(5)) + "|" + row.column_text(6);
      });
  ASSERT_TRUE(provider.ok()) << provider.error();
  // An unreadable temperature falls back to 0.7; the stored key is copied as is.
  EXPECT_EQ(*provider, "Default Provider|http://127.0.0.1:8080/v1|stored-key-text|local-model|0.700000|1|{}");
  // A second row would mean that a stock provider had been added beside the one built from the
  // user's settings.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM model_providers"), 1);
}

TEST_F(MigrationTest, InboundChannelMessagesAreLinkedToTheUserMessageTheyProduced) {
  exec(raw(), kLegacyDatabase);
  auto db = open();
  // ifnull turns an empty link into the word NULL, which keeps two cases apart: a message without
  // a link gives "NULL", while a message that has vanished gives nullopt.
  auto link = [&](const char* id) {
    return text(db, std::string("SELECT ifnull(message_id, 'NULL') FROM channel_messages WHERE id = '") + id + "'");
  };
  // in_hi has the text "hi" and time 100. m_before (50) is too early, m_other (120) has another
  // text, m_reply (130) is the assistant's, and m_later (300) comes after m_first (150), which is
  // therefore the match.
  EXPECT_EQ(link("in_hi"), "m_first");  // earliest user message with that text, not before it
  EXPECT_EQ(link("in_lost"), "NULL");   // no such message
  EXPECT_EQ(link("out_hi"), "NULL");    // only inbound messages are linked
}

// A version-9 file whose channel_turns table predates delivery states: the
// columns are added, a turn still queued runs as it did (it is "received",
// its recorded outbound row is what it will send), a done turn stays done,
// and the table matches a new file's. A queued turn whose reply the older
// program logged as sent (it marked turns done only after sending) is done
// and delivered with its reply as outcome, so it is not sent again; the
// log line must name exactly that turn.
TEST_F(MigrationTest, TurnsOfAVersion9FileGetTheirDeliveryState) {
  {
    // The inner scope closes this connection before the file is opened again. The file starts out
    // current and is then turned back by hand: the old table shape, old rows and a lower
    // schema_version, which makes the next open run the later steps.
    auto db = open();
    // The log lines are chosen to tempt a loose search. l1 names t_sent and out_2 in a "reply
    // sent" line and must count. l2 holds t_queued only as the start of a longer id, and l3
    // mentions t_queued in a line about something received, so t_queued must stay queued.
    exec(db, R"sql(
DROP TABLE channel_turns;
CREATE TABLE channel_turns (inbound_message_id TEXT PRIMARY KEY, channel_id TEXT NOT NULL,
  external_conversation_id TEXT NOT NULL, content TEXT NOT NULL, failure_label TEXT NOT NULL DEFAULT '',
  delivery_json TEXT NOT NULL DEFAULT '{}', state TEXT NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'done')),
  attempts INTEGER NOT NULL DEFAULT 0, outbound_message_id TEXT, outcome_json TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('ch', 'salesmartly', 'S', 1, 1);
INSERT INTO channel_messages (id, channel_id, direction, sender_name, content, status, created_at) VALUES
  ('out_1', 'ch', 'outbound', 'Veltrin', 'not sent yet', 'success', 1),
  ('out_2', 'ch', 'outbound', 'Veltrin', 'sent before the upgrade', 'success', 2);
INSERT INTO channel_turns (inbound_message_id, channel_id, external_conversation_id, content, state, attempts,
  outbound_message_id, outcome_json, created_at, updated_at) VALUES
  ('t_queued', 'ch', 'c', 'hi', 'queued', 1, 'out_1', '', 1, 1),
  ('t_sent', 'ch', 'c', 'hey', 'queued', 1, 'out_2', '', 2, 2),
  ('t_done', 'ch', 'c', 'hello', 'done', 1, 'out_0', '{"result":{}}', 0, 2);
INSERT INTO app_logs (id, level, area, message, created_at) VALUES
  ('l1', 'INFO', 'channels', 'salesmartly reply sent: inbound_message_id=t_sent outbound_message_id=out_2 chat_user_id=v reply_chars=23', 3),
  ('l2', 'INFO', 'channels', 'feishu reply sent: inbound_message_id=t_queued_elsewhere outbound_message_id=x reply_chars=1', 3),
  ('l3', 'INFO', 'channels', 'inbound received: channel_id=ch conversation_id=c content_preview=t_queued', 3);
UPDATE app_settings SET value = '9' WHERE key = 'schema_version';
)sql");
  }
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  // Each entry reads id, state, delivery state, attempts, send attempts and outbound id. t_sent
  // gets one send attempt for the send found in the log, the other two get 0, and attempts stays 1
  // throughout. Without ifnull, a turn lacking an outbound id would become NULL, and group_concat
  // would silently skip it.
  EXPECT_EQ(text(db, "SELECT group_concat(inbound_message_id || ':' || state || ':' || delivery_state || ':' || "
                     "attempts || ':' || send_attempts || ':' || ifnull(outbound_message_id, '-'), ' ') FROM "
                     "(SELECT * FROM channel_turns ORDER BY created_at)"),
            "t_done:done:delivered:1:0:out_0 t_queued:queued:received:1:0:out_1 t_sent:done:delivered:1:1:out_2");
  // What a duplicate of the sent message is answered with.
  const json outcome =
      json::parse(text(db, "SELECT outcome_json FROM channel_turns WHERE inbound_message_id = 't_sent'").value_or(""));
  // The outcome is put together from the outbound row: replyContent is the text of out_2, and
  // sessionId is null because that row was stored without a session. Both sides are parsed, so
  // spacing in the stored text does not matter.
  EXPECT_EQ(outcome, json::parse(R"({"result":{"sessionId":null,"replyContent":"sent before the upgrade",)"
                                 R"("inboundMessageId":"t_sent","outboundMessageId":"out_2","status":"success",)"
                                 R"("reason":null}})"));
  // The upgrade settles turns without adding or removing messages, and it reads the log lines
  // without using them up.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM channel_messages"), 2);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM app_logs WHERE id IN ('l1', 'l2', 'l3')"), 3);

  dbtest::ScratchDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // Unlike the legacy test, this compares the declared order as well, so the upgraded table must
  // have its columns in the same positions as a new one.
  EXPECT_EQ(dbtest::columns(db, "channel_turns"), dbtest::columns(*fresh, "channel_turns"));
}

// A version-10 file that kept replies waiting for a retry as "pending"
// outbound rows: every row stays, and reads "error" with the reason it held.
// A waiting Feishu reply keeps its turn's retry state; a waiting reply of a
// platform without a key (the older program retried it after answers that
// leave open whether it arrived) is put back to "sending", which the next
// start settles without sending it again. Nothing else changes.
TEST_F(MigrationTest, RepliesWaitingForARetryReadAsErrorsAfterTheUpgrade) {
  {
    // The tables keep their current shape here; just the rows and the stored version are those of
    // the older file. The steps that follow version 10 therefore meet columns that already exist
    // and must cope with them.
    auto db = open();
    // The five inbound rows at time 0 carry the ids of the turns, and the later query leaves them
    // out by asking for created_at > 0. in_odd is an inbound row with the status "pending",
    // t_broken has delivery data that is not JSON, and t_answered has no send behind it: each
    // checks a limit of the change.
    exec(db, R"sql(
INSERT INTO channels (id, channel_type, name, created_at, updated_at) VALUES ('ch', 'salesmartly', 'S', 1, 1);
INSERT INTO channel_messages (id, channel_id, direction, content, status, created_at) VALUES
  ('t_f', 'ch', 'inbound', 'hi', 'success', 0), ('t_s', 'ch', 'inbound', 'hi', 'success', 0),
  ('t_broken', 'ch', 'inbound', 'hi', 'success', 0), ('t_done', 'ch', 'inbound', 'hi', 'success', 0),
  ('t_answered', 'ch', 'inbound', 'hi', 'success', 0);
INSERT INTO channel_messages (id, channel_id, direction, content, status, error, created_at) VALUES
  ('in_f', 'ch', 'inbound', 'hi', 'success', '', 1),
  ('out_f', 'ch', 'outbound', 'reply f', 'pending', 'Not sent yet (try 1 of 5 failed): HTTP 500', 2),
  ('out_s', 'ch', 'outbound', 'reply s', 'pending', 'Not sent yet (try 2 of 5 failed): timed out', 3),
  ('out_ok', 'ch', 'outbound', 'reply ok', 'success', '', 4),
  ('out_bad', 'ch', 'outbound', '', 'error', 'model failed', 5),
  ('in_odd', 'ch', 'inbound', 'x', 'pending', '', 6);
INSERT INTO channel_turns (inbound_message_id, channel_id, external_conversation_id, content, delivery_json, state,
  outbound_message_id, created_at, updated_at, delivery_state, send_attempts) VALUES
  ('t_f', 'ch', 'c1', 'hi', '{"kind":"feishu","target":{}}', 'queued', 'out_f', 1, 1, 'pending', 1),
  ('t_s', 'ch', 'c2', 'hi', '{"kind":"salesmartly","target":{}}', 'queued', 'out_s', 2, 2, 'pending', 2),
  ('t_broken', 'ch', 'c3', 'hi', 'not json', 'queued', NULL, 3, 3, 'pending', 1),
  ('t_done', 'ch', 'c4', 'hi', '{"kind":"salesmartly","target":{}}', 'done', 'out_ok', 4, 4, 'delivered', 1),
  ('t_answered', 'ch', 'c5', 'hi', '{"kind":"wechat_work","target":{}}', 'queued', NULL, 5, 5, 'answered', 0);
UPDATE app_settings SET value = '10' WHERE key = 'schema_version';
)sql");
  }
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  // out_f and out_s turn from pending to error with their reason untouched. in_odd stays pending,
  // since the change is meant for outbound rows.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || status || ':' || error, ' | ') FROM (SELECT * FROM "
                     "channel_messages WHERE channel_id = 'ch' AND created_at > 0 ORDER BY created_at)"),
            "in_f:success: | out_f:error:Not sent yet (try 1 of 5 failed): HTTP 500 | "
            "out_s:error:Not sent yet (try 2 of 5 failed): timed out | out_ok:success: | out_bad:error:model failed | "
            "in_odd:pending:");
  // t_f is a Feishu turn and stays pending; t_s goes to sending. t_broken names no readable
  // platform and is treated like t_s, the choice that avoids a second send. t_answered was not
  // pending, so it keeps its state. The send attempts stay at 1, 2, 1, 1 and 0.
  EXPECT_EQ(text(db, "SELECT group_concat(inbound_message_id || ':' || state || ':' || delivery_state || ':' || "
                     "send_attempts, ' ') FROM (SELECT * FROM channel_turns ORDER BY created_at)"),
            "t_f:queued:pending:1 t_s:queued:sending:2 t_broken:queued:sending:1 t_done:done:delivered:1 "
            "t_answered:queued:answered:0");
}

// A version-11 file: its servers and their mirrored skills stay as they were,
// each server starts at revision 0, and from then on every write of a server
// or of a skill its metadata names counts, while a skill whose metadata is no
// JSON is still written.
TEST_F(MigrationTest, McpServersOfAVersion11FileKeepEveryRowAndCountWritesFromThen) {
  {
    auto db = open();
    // The triggers go first because SQLite refuses to drop a column that a trigger still uses.
    // With them gone, the inserts below are not counted either, just as in a file that never had
    // the counter.
    exec(db, R"sql(
DROP TRIGGER mcp_servers_revision_update; DROP TRIGGER mcp_mirror_revision_insert;
DROP TRIGGER mcp_mirror_revision_update; DROP TRIGGER mcp_mirror_revision_delete;
ALTER TABLE mcp_servers DROP COLUMN revision;
INSERT INTO mcp_servers (id, name, command, args_json, created_at, updated_at) VALUES
  ('mcp_a', 'Alpha', 'node', '["a.js"]', 1, 2), ('mcp_b', 'Beta', 'node', '["b.js"]', 3, 4);
INSERT INTO skills (id, name, description, enabled, handler_type, permission_level, metadata, created_at, updated_at)
  VALUES ('skill_mcp_alpha_x', 'mcp_alpha_x', 'x', 1, 'mcp', 'safe',
          '{"serverId":"mcp_a","serverName":"Alpha","toolName":"x"}', 5, 6),
         ('skill_odd', 'odd', 'odd', 1, 'mcp', 'safe', 'not json', 7, 8);
UPDATE app_settings SET value = '11' WHERE key = 'schema_version';
)sql");
  }
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  // updated_at is still 2 and 4 and both revisions are 0, so opening the file counts as no write
  // to these servers. The id filter keeps other rows out of the result.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || name || ':' || args_json || ':' || updated_at || ':' || revision, "
                     "' ') FROM (SELECT * FROM mcp_servers WHERE id IN ('mcp_a', 'mcp_b') ORDER BY id)"),
            "mcp_a:Alpha:[\"a.js\"]:2:0 mcp_b:Beta:[\"b.js\"]:4:0");
  // The skill whose metadata is not JSON has to survive the upgrade along with the proper one.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM skills WHERE handler_type = 'mcp'"), 2);

  // Reads both counters afresh on each call, mcp_a first and mcp_b second, so "0 1" means one
  // write counted for mcp_b.
  auto revisions = [&] {
    return text(db, "SELECT group_concat(revision, ' ') FROM (SELECT revision FROM mcp_servers WHERE id IN "
                    "('mcp_a', 'mcp_b') ORDER BY id)");
  };
  exec(db, "UPDATE mcp_servers SET name = 'Beta' || '' WHERE id = 'mcp_b'");  // same value: still a write
  EXPECT_EQ(revisions(), "0 1");
  // This skill's metadata names mcp_a, so that server goes from 0 to 1. The next update touches a
  // skill with unreadable metadata: it must succeed, yet it counts for no server.
  exec(db, "UPDATE skills SET enabled = 0 WHERE id = 'skill_mcp_alpha_x'");
  exec(db, "UPDATE skills SET enabled = 0 WHERE id = 'skill_odd'");
  EXPECT_EQ(revisions(), "1 1");
  // The new skill names mcp_b, which goes from 1 to 2. Deleting skill_mcp_alpha_x then takes mcp_a
  // from 1 to 2, and deleting skill_odd adds nothing. Insert, update and delete are each covered
  // by a trigger of their own.
  exec(db, "INSERT INTO skills (id, name, handler_type, metadata, created_at, updated_at) VALUES ('skill_y', 'y', "
           "'mcp', '{\"serverId\":\"mcp_b\",\"serverName\":\"Beta\",\"toolName\":\"y\"}', 9, 9)");
  exec(db, "DELETE FROM skills WHERE id IN ('skill_mcp_alpha_x', 'skill_odd')");
  EXPECT_EQ(revisions(), "2 2");

  dbtest::ScratchDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(dbtest::columns(db, "mcp_servers"), dbtest::columns(*fresh, "mcp_servers"));
  // The four triggers dropped while building the old file must be back under the same names.
  EXPECT_EQ(dbtest::object_names(db, "trigger"), dbtest::object_names(*fresh, "trigger"));
}

// A version-12 file: its documents keep every row and read as read whole
// (the older program recorded no cut), and the table matches a new file's.
TEST_F(MigrationTest, DocumentsOfAVersion12FileReadAsWhole) {
  {
    auto db = open();
    // This older table already has source_url but none of cut_reason, pages_read and page_count.
    // The documents belong to kb_default, which is not inserted here: it has to come from the
    // open() above.
    exec(db, R"sql(
DROP TABLE knowledge_documents;
CREATE TABLE knowledge_documents (id TEXT PRIMARY KEY, knowledge_base_id TEXT NOT NULL, title TEXT NOT NULL,
  file_name TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', source_url TEXT NOT NULL DEFAULT '',
  file_type TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'ready', error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  FOREIGN KEY(knowledge_base_id) REFERENCES knowledge_bases(id) ON DELETE CASCADE);
INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_type, status, error, created_at, updated_at)
  VALUES ('doc_pdf', 'kb_default', 'Manual', 'pdf', 'ready', '', 1, 2), ('doc_empty', 'kb_default', 'Scan', 'pdf',
  'empty', 'No searchable text was extracted.', 3, 4);
UPDATE app_settings SET value = '12' WHERE key = 'schema_version';
)sql");
  }
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  // An empty cut_reason shows as two colons in a row; doc_pdf has three because its error is empty
  // too. Both page numbers are 0, even for doc_empty, whose status and error text stay as they
  // were.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || status || ':' || error || ':' || cut_reason || ':' || "
                     "pages_read || ':' || page_count, ' ') FROM (SELECT * FROM knowledge_documents ORDER BY id)"),
            "doc_empty:empty:No searchable text was extracted.::0:0 doc_pdf:ready:::0:0");

  dbtest::ScratchDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(dbtest::columns(db, "knowledge_documents"), dbtest::columns(*fresh, "knowledge_documents"));
}

// A version-13 file: the per-session count of message changes and its
// triggers go, its messages and sessions stay, a change to a message or the
// deletion of a session then writes nothing else, and the schema matches a
// new file's.
TEST_F(MigrationTest, AVersion13FileLosesTheMessageChangeCountsAndKeepsItsMessages) {
  {
    auto db = open();
    // There is no insert trigger, so adding m1 counts nothing; the update that follows creates its
    // session's row with revision 1. The skill_invocations index is dropped as well, so that the
    // upgrade has to create it again.
    exec(db, R"sql(
DROP INDEX IF EXISTS idx_skill_invocations_message;
CREATE TABLE message_revisions (session_id TEXT PRIMARY KEY, revision INTEGER NOT NULL);
CREATE TRIGGER messages_revision_update AFTER UPDATE ON messages BEGIN
  INSERT INTO message_revisions (session_id, revision) SELECT id, 1 FROM sessions
    WHERE id IN (OLD.session_id, NEW.session_id) ON CONFLICT(session_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER messages_revision_delete AFTER DELETE ON messages BEGIN
  INSERT INTO message_revisions (session_id, revision) SELECT id, 1 FROM sessions WHERE id = OLD.session_id
    ON CONFLICT(session_id) DO UPDATE SET revision = revision + 1;
END;
CREATE TRIGGER sessions_revision_delete AFTER DELETE ON sessions BEGIN
  DELETE FROM message_revisions WHERE session_id = OLD.id;
END;
INSERT INTO messages (id, session_id, role, content, created_at)
  SELECT 'm1', id, 'user', 'one', 100 FROM sessions LIMIT 1;
UPDATE messages SET content = 'uno' WHERE id = 'm1';
UPDATE app_settings SET value = '13' WHERE key = 'schema_version';
)sql");
    // Proves that the fixture is in force before the upgrade. Had the new file held no session,
    // the INSERT ... SELECT would have added no message, no count would exist, and the checks
    // below would show little.
    ASSERT_EQ(count(db, "SELECT COUNT(*) FROM message_revisions"), 1);
  }
  auto db = open();
  EXPECT_EQ(text(db, "SELECT value FROM app_settings WHERE key = 'schema_version'"), "14");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('message_revisions', "
                     "'messages_revision_update', 'messages_revision_delete', 'sessions_revision_delete')"),
            0);
  // 'uno' is the text from after the counted update, so the message came through with its latest
  // content.
  EXPECT_EQ(text(db, "SELECT content FROM messages WHERE id = 'm1'"), "uno");
  // A trigger left behind without its table would make this statement, or the session delete below
  // it, fail with a missing-table error. That they run at all is part of the check.
  exec(db, "UPDATE messages SET content = 'one' WHERE id = 'm1'");
  exec(db, "DELETE FROM sessions WHERE id = (SELECT session_id FROM messages WHERE id = 'm1')");
  // The message goes with its session through the foreign key's cascade, which must still work
  // once the session trigger is gone.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM messages WHERE id = 'm1'"), 0);

  dbtest::ScratchDir fresh_dir;
  auto fresh = db::open_database(fresh_dir.path() / "new.db");
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  for (const char* kind : {"table", "index", "trigger"}) {
    // The index list includes the one dropped while building the old file, so this also shows that
    // it was made again.
    EXPECT_EQ(dbtest::object_names(db, kind), dbtest::object_names(*fresh, kind)) << kind;
  }
}

// A suite for the step that marks one server as the built-in CodeGraph. Its tests reach the step
// in two ways: through a normal open, and by a direct call on a bare table.
class McpSourceTest : public dbtest::DatabaseTest {};

TEST_F(McpSourceTest, OnlyOneLookAlikeIsMarkedAndStartsKeepWorking) {
  {
    auto db = open();
    // 'newer' and 'older' both run codegraph with serve and --mcp, one of them in capitals, so
    // both look like the built-in server. 'plain' runs the same program with other arguments and
    // is no candidate, although it has the lowest created_at.
    exec(db, R"sql(
INSERT INTO mcp_servers (id, name, command, args_json, created_at, updated_at) VALUES
  ('newer', 'graph two', 'codegraph', '["serve","--mcp","--path","/b"]', 20, 20),
  ('older', 'graph one', 'CODEGRAPH', '["serve","--mcp"]', 10, 10),
  ('plain', 'other', 'codegraph', '["index"]', 5, 5);
)sql");
  }
  auto db = open();
  // The stored version is left current, so the mark cannot come from a versioned migration. Of the
  // two candidates, the row created at 10 gets it; the one created at 20, which also has a --path
  // argument, stays custom without a key.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || source || ':' || ifnull(builtin_key, '-'), ' ') FROM "
                     "(SELECT * FROM mcp_servers ORDER BY id)"),
            "newer:custom:- older:builtin:codegraph plain:custom:-");
  // A look-alike added beside the installed built-in row stays custom, and
  // the next open still succeeds.
  exec(db, "INSERT INTO mcp_servers (id, name, command, created_at, updated_at) VALUES ('late', 'codegraph', 'x', 30, 30)");
  // The first connection is still open, so this also opens the file a second time beside it.
  // 'late' would match by name, but 'older' already holds the key.
  auto again = db::open_database(db_file());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(text(*again, "SELECT source FROM mcp_servers WHERE id = 'late'"), "custom");
}

// The step is called directly on a file whose single table is mcp_servers, so it must not depend
// on any other table or on a stored version.
TEST_F(McpSourceTest, AddsTheColumnsToAnOlderTableAndIsRepeatable) {
  auto db = raw();
  exec(db, "CREATE TABLE mcp_servers (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, command TEXT NOT NULL DEFAULT '', "
           "args_json TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL DEFAULT 0);"
           "INSERT INTO mcp_servers (id, name) VALUES ('a', 'Notes')");
  // The second round finds the columns and the index in place. SQLite's ALTER TABLE ADD COLUMN
  // fails on a name that exists, so the step has to look before it adds; it needs this because it
  // runs at each open.
  for (int round = 0; round < 2; ++round) {
    auto status = db::migrate_mcp_server_source(db);
    ASSERT_TRUE(status.ok()) << status.error();
  }
  // A server called Notes is no look-alike: it gets the default source and no key. ifnull is
  // needed because joining with NULL would make the whole text NULL.
  EXPECT_EQ(text(db, "SELECT source || '/' || ifnull(builtin_key, 'NULL') FROM mcp_servers"), "custom/NULL");
  // Index names are unique within a SQLite database, so 1 means that the index exists after both
  // rounds.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_mcp_servers_builtin_key'"), 1);
}

}  // namespace
