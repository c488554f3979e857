// The MCP-server source step and the versioned migrations.
#include "db/migrations.h"

#include <optional>
#include <string>
#include <vector>

#include "app/agent_capabilities.h"
#include "db/schema.h"
#include "db/seeds.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace db {

namespace {

// For ADD COLUMN statements: "duplicate column" is the expected outcome on any
// database that already has the column.
void run_ignoring_failure(const sqlite::Connection& connection, std::string_view sql) {
  (void)connection.exec_batch(sql);
}

Status insert_provider_when_none(const sqlite::Connection& connection) {
  int64_t providers = TRY(connection.query_int("SELECT COUNT(*) FROM model_providers"));
  if (providers != 0) return {};
  return seeds::insert_legacy_default_provider(connection);
}

constexpr std::string_view kBackfillChannelMessageIds =
    "UPDATE channel_messages SET message_id = ( SELECT m.id FROM messages m WHERE m.session_id = "
    "channel_messages.session_id AND m.role = 'user' AND m.content = channel_messages.content AND m.created_at >= "
    "channel_messages.created_at ORDER BY m.created_at ASC LIMIT 1 ) WHERE direction = 'inbound' AND message_id IS "
    "NULL AND session_id IS NOT NULL";

void add_skill_columns(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN parameters_schema TEXT NOT NULL DEFAULT '{}'");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN handler_type TEXT NOT NULL DEFAULT 'manual'");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN permission_level TEXT NOT NULL DEFAULT 'disabled'");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN install_path TEXT");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN entry TEXT");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN runtime TEXT");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN version TEXT");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN instruction_content TEXT");
  run_ignoring_failure(connection, "ALTER TABLE skills ADD COLUMN metadata TEXT");
}

void add_capability_columns(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE agents ADD COLUMN capabilities_json TEXT NOT NULL DEFAULT '" +
                                       agents::capabilities_to_json(AgentCapabilities{}) + "'");
  run_ignoring_failure(connection,
                       "ALTER TABLE model_providers ADD COLUMN capabilities_json TEXT NOT NULL DEFAULT '{}'");
}

void add_conversation_columns(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE memories ADD COLUMN agent_id TEXT");
  run_ignoring_failure(connection, "ALTER TABLE memories ADD COLUMN session_id TEXT");
  run_ignoring_failure(connection, "ALTER TABLE sessions ADD COLUMN workspace_dir TEXT");
}

Status add_channel_and_usage_columns(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE channel_messages ADD COLUMN message_id TEXT");
  run_ignoring_failure(connection, "ALTER TABLE token_usage ADD COLUMN provider_id TEXT");
  run_ignoring_failure(connection, "ALTER TABLE token_usage ADD COLUMN provider_name TEXT NOT NULL DEFAULT ''");
  TRY(connection.exec_batch(
      "CREATE INDEX IF NOT EXISTS idx_token_usage_provider_created ON token_usage(provider_id, created_at)"));
  TRY(connection.exec_batch(
      "CREATE INDEX IF NOT EXISTS idx_channel_messages_message ON channel_messages(message_id)"));
  return connection.exec_batch(schema::channel_contacts_batch());
}

// Version 9 sent a turn's reply and only then marked the turn done: a turn
// left queued with its reply recorded may have been answered already, and
// the one trace of that send is its log line ("feishu reply sent:
// inbound_message_id=<id> outbound_message_id=...", likewise for WeCom and
// SaleSmartly, written only once the platform took the reply). Such a turn
// is done and delivered, keeping the outcome its outbound row records for a
// duplicate of its message, so no start sends the reply again.
Status mark_logged_sends_delivered(const sqlite::Connection& connection) {
  struct Sent {
    std::string inbound_id;
    std::string outbound_id;
    std::optional<std::string> session_id;
    std::string reply;
  };
  auto sent = TRY(connection.query_all(
      "SELECT t.inbound_message_id, t.outbound_message_id, om.session_id, om.content FROM channel_turns t "
      "JOIN channel_messages om ON om.id = t.outbound_message_id WHERE t.state = 'queued' AND EXISTS ("
      "SELECT 1 FROM app_logs l WHERE l.area = 'channels' AND "
      "instr(l.message, 'reply sent: inbound_message_id=' || t.inbound_message_id || ' ') > 0)",
      [](const sqlite::Statement& row) {
        return Sent{row.column_text(0), row.column_text(1), row.column_optional_text(2), row.column_text(3)};
      }));
  for (const Sent& turn : sent) {
    json result = json::object();
    result["sessionId"] = turn.session_id ? json(*turn.session_id) : json(nullptr);
    result["replyContent"] = turn.reply;
    result["inboundMessageId"] = turn.inbound_id;
    result["outboundMessageId"] = turn.outbound_id;
    result["status"] = "success";
    result["reason"] = nullptr;
    TRY(connection.execute(
        "UPDATE channel_turns SET state = 'done', delivery_state = 'delivered', send_attempts = 1, outcome_json = ?2 "
        "WHERE inbound_message_id = ?1",
        turn.inbound_id, jsonx::dump(json{{"result", std::move(result)}})));
  }
  return {};
}

}  // namespace

Status migrate_mcp_server_source(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE mcp_servers ADD COLUMN source TEXT NOT NULL DEFAULT 'custom'");
  run_ignoring_failure(connection, "ALTER TABLE mcp_servers ADD COLUMN builtin_key TEXT");
  // Only one row may carry the key: marking a second look-alike (or one beside
  // an installed built-in row) would break the unique index and with it every
  // later start, so the oldest look-alike is marked and only while none is.
  return connection.exec_batch(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_mcp_servers_builtin_key ON mcp_servers(builtin_key) "
      "WHERE builtin_key IS NOT NULL;\n"
      "UPDATE mcp_servers SET source = 'builtin', builtin_key = 'codegraph' WHERE rowid = ( SELECT rowid FROM "
      "mcp_servers WHERE builtin_key IS NULL AND ( lower(name) = 'codegraph' OR (lower(command) = 'codegraph' AND "
      "args_json LIKE '%serve%' AND args_json LIKE '%--mcp%') ) ORDER BY created_at ASC, rowid ASC LIMIT 1 ) "
      "AND NOT EXISTS ( SELECT 1 FROM mcp_servers WHERE builtin_key = 'codegraph' );");
}

Status migrate_v10(const sqlite::Connection& connection) {
  for (const char* column :
       {"delivery_state TEXT NOT NULL DEFAULT 'received'", "send_attempts INTEGER NOT NULL DEFAULT 0",
        "send_crashes INTEGER NOT NULL DEFAULT 0", "next_send_at INTEGER NOT NULL DEFAULT 0",
        "delivery_error TEXT NOT NULL DEFAULT ''"}) {
    run_ignoring_failure(connection, std::string("ALTER TABLE channel_turns ADD COLUMN ") + column);
  }
  TRY(connection.exec_batch("UPDATE channel_turns SET delivery_state = 'delivered' WHERE state = 'done'"));
  return mark_logged_sends_delivered(connection);
}

Status migrate_v11(const sqlite::Connection& connection) {
  TRY(connection.exec_batch(
      "UPDATE channel_messages SET status = 'error' WHERE status = 'pending' AND direction = 'outbound'"));
  // CASE, not AND: a hand-edited text that is not JSON must not make
  // json_extract fail the whole update (such a turn sends nowhere anyway).
  return connection.exec_batch(
      "UPDATE channel_turns SET delivery_state = 'sending' WHERE state = 'queued' AND delivery_state = 'pending' "
      "AND ifnull(CASE WHEN json_valid(delivery_json) THEN json_extract(delivery_json, '$.kind') END, '') <> "
      "'feishu'");
}

Status migrate_v12(const sqlite::Connection& connection) {
  run_ignoring_failure(connection, "ALTER TABLE mcp_servers ADD COLUMN revision INTEGER NOT NULL DEFAULT 0");
  return connection.exec_batch(schema::mcp_revision_triggers());
}

Status migrate_v13(const sqlite::Connection& connection) {
  for (const char* column : {"cut_reason TEXT NOT NULL DEFAULT ''", "pages_read INTEGER NOT NULL DEFAULT 0",
                             "page_count INTEGER NOT NULL DEFAULT 0"}) {
    run_ignoring_failure(connection, std::string("ALTER TABLE knowledge_documents ADD COLUMN ") + column);
  }
  return {};
}

Status migrate_v14(const sqlite::Connection& connection) {
  return connection.exec_batch(
      "DROP TRIGGER IF EXISTS messages_revision_update;\n"
      "DROP TRIGGER IF EXISTS messages_revision_delete;\n"
      "DROP TRIGGER IF EXISTS sessions_revision_delete;\n"
      "DROP TABLE IF EXISTS message_revisions;\n"
      "CREATE INDEX IF NOT EXISTS idx_skill_invocations_message ON skill_invocations(message_id);");
}

Status migrate_v1(const sqlite::Connection& connection) {
  add_skill_columns(connection);
  add_capability_columns(connection);
  TRY(insert_provider_when_none(connection));
  add_conversation_columns(connection);
  TRY(migrate_mcp_server_source(connection));
  TRY(add_channel_and_usage_columns(connection));
  run_ignoring_failure(connection, kBackfillChannelMessageIds);
  return {};
}

}  // namespace db
