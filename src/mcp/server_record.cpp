// Row mapping, JSON form and loading of MCP server records.
#include "mcp/server_record.h"

#include "platform/sqlite.h"

namespace mcp {

// Turns rows of `mcp_servers` into records and records into JSON, and builds the SQL text that
// looks servers up. load_server selects kServerColumns and hands the row to map_server_row, which
// reads by position, so the column list and the indexes here must change together. The first
// column that fails its check ends the mapping with that error.
Result<McpServer> map_server_row(const sqlite::Statement& row) {
  McpServer server;
  server.id = TRY(row.checked_text(0));
  server.name = TRY(row.checked_text(1));
  server.enabled = TRY(row.checked_int(2)) == 1;
  server.transport = TRY(row.checked_text(3));
  server.command = TRY(row.checked_text(4));
  server.args_json = TRY(row.checked_text(5));
  server.env_json = TRY(row.checked_text(6));
  server.url = TRY(row.checked_optional_text(7));
  server.permission_level = TRY(row.checked_text(8));
  server.source = TRY(row.checked_text(9));
  server.builtin_key = TRY(row.checked_optional_text(10));
  server.created_at = TRY(row.checked_int(11));
  server.updated_at = TRY(row.checked_int(12));
  return server;
}

json write_server_json(const McpServer& server) {
  json out = json::object();
  out["id"] = server.id;
  out["name"] = server.name;
  out["enabled"] = server.enabled;
  out["transport"] = server.transport;
  out["command"] = server.command;
  out["argsJson"] = server.args_json;
  out["envJson"] = server.env_json;
  // An absent url or builtinKey is written as null, so the key is there in either case.
  out["url"] = server.url ? json(*server.url) : json(nullptr);
  out["permissionLevel"] = server.permission_level;
  out["source"] = server.source;
  out["builtinKey"] = server.builtin_key ? json(*server.builtin_key) : json(nullptr);
  out["createdAt"] = server.created_at;
  out["updatedAt"] = server.updated_at;
  return out;
}

Result<McpServer> load_server(const sqlite::Connection& connection, std::string_view id) {
  std::string sql = "SELECT " + std::string(kServerColumns) + " FROM mcp_servers WHERE id = ?1";
  return TRY(connection.query_row(sql, map_server_row, id));
}

// The outer Result carries a database failure and the inner optional a missing row, so callers can
// tell the two apart.
Result<std::optional<int64_t>> server_revision(const sqlite::Connection& connection, std::string_view id) {
  return connection.query_optional("SELECT revision FROM mcp_servers WHERE id = ?1",
                                   [](const sqlite::Statement& row) { return row.column_int(0); }, id);
}

// LIKE reads "_" as any one character and "%" as any run, so an unescaped id "a_b" would also find
// "axb". Here it becomes `%"serverId":"a\_b"%`.
std::string server_skill_pattern(std::string_view server_id) {
  std::string escaped;
  for (char c : server_id) {
    if (c == '\\' || c == '%' || c == '_') escaped += '\\';
    escaped += c;
  }
  return "%\"serverId\":\"" + escaped + "\"%";
}

}  // namespace mcp
