// Handlers of the server commands. Each locks the shared connection once,
// after its arguments were read, and runs its statements one after another.
#include "mcp/server_commands.h"

#include <optional>

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/language.h"
#include "mcp/env_secrets.h"
#include "mcp/listing_tickets.h"
#include "mcp/server_input.h"
#include "mcp/stdio_client.h"
#include "mcp/tool_mirroring.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace mcp {

namespace {

Error server_not_found(bool is_zh) { return fail(pick_text(is_zh, "MCP server not found.", "找不到 MCP 服务")); }

Result<json> list_mcp_servers(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  std::string sql = "SELECT " + std::string(kServerColumns) +
                    " FROM mcp_servers WHERE source <> 'builtin' ORDER BY enabled DESC, name ASC";
  auto rows = TRY(db->query_all(sql, map_server_row));
  json out = json::array();
  for (auto& row : rows) out.push_back(page_server_json(*db, TRY(std::move(row))));
  return out;
}

/// What starting a server depends on, its secrets opened: a secret sealed
/// again with the same value is no change. A value that no longer opens is
/// compared as stored.
struct Launch {
  std::string transport;
  std::string command;
  std::string args_json;
  std::string env_json;
  std::optional<std::string> url;
  bool operator==(const Launch&) const = default;
};

Launch launch_of(const sqlite::Connection& db, const McpServer& server) {
  auto opened = open_server_env(db, server);
  return {server.transport, server.command, server.args_json,
          opened.ok() ? opened.value().env_json : server.env_json, server.url};
}

/// The server and its revision before a command writes it; none when there
/// is no such row (the command then answers as it would) or it cannot be
/// read (the write is then told to no listing, which makes every listing
/// under way for this server write nothing: the safe side).
struct Before {
  McpServer server;
  int64_t revision = 0;
};

std::optional<Before> read_before(const sqlite::Connection& db, const std::string& id) {
  auto server = load_server(db, id);
  auto revision = server_revision(db, id);
  if (!server.ok() || !revision.ok() || !revision.value()) return std::nullopt;
  return Before{std::move(server).value(), *revision.value()};
}

/// Tells the listings under way what this command's write changed for them.
void note_write(const sqlite::Connection& db, const std::optional<Before>& before, bool switch_is_a_word) {
  if (!before) return;
  auto server = load_server(db, before->server.id);
  auto revision = server_revision(db, before->server.id);
  if (!server.ok() || !revision.ok() || !revision.value()) return;
  ServerWrite write;
  write.launch_changed = launch_of(db, before->server) != launch_of(db, server.value());
  if (switch_is_a_word || before->server.enabled != server->enabled) write.switched = server->enabled;
  note_server_write(before->server.id, before->revision, *revision.value(), write);
}

Result<json> set_mcp_server_enabled(const app::Call& call) {
  const std::string& id = call.args.text("id");
  const bool enabled = call.args.flag("enabled");
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  const auto before = read_before(*db, id);
  int64_t changed = TRY(db->execute("UPDATE mcp_servers SET enabled = ?2, updated_at = ?3 WHERE id = ?1", id,
                                    enabled, util::now_ms()));
  if (changed == 0) return server_not_found(is_zh);
  // Switching is the page's word on the switch even where it stays as it was.
  note_write(*db, before, true);
  return respond_server(*db, load_server(*db, id));
}

Result<json> create_mcp_server(const app::Call& call) {
  auto input = TRY(read_server_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  ServerValues values = TRY(validate_server_input(input, is_zh));
  std::string env_json = TRY(seal_env_json(*db, values.env_json, "{}"));
  const int64_t now = util::now_ms();
  const std::string id = ids::new_prefixed_id("mcp_server");
  TRY(db->execute("INSERT INTO mcp_servers (" + std::string(kServerColumns) +
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'custom', NULL, ?10, ?11)",
                  id, values.name, values.enabled, values.transport, values.command, values.args_json, env_json,
                  values.url, values.permission_level, now, now));
  return respond_server(*db, load_server(*db, id));
}

// The env text held before this update, so a masked secret sent back keeps
// its value. An unknown id has none; the update then finds no row.
Result<std::string> previous_env(const sqlite::Connection& db, const std::string& id) {
  auto env = TRY(db.query_optional("SELECT env_json FROM mcp_servers WHERE id = ?1",
                                   [](const sqlite::Statement& row) { return row.column_text(0); }, id));
  return env.value_or("{}");
}

Result<json> update_mcp_server(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto input = TRY(read_server_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  ServerValues values = TRY(validate_server_input(input, is_zh));
  std::string env_json = TRY(seal_env_json(*db, values.env_json, TRY(previous_env(*db, id))));
  const auto before = read_before(*db, id);
  int64_t changed = TRY(db->execute(
      "UPDATE mcp_servers SET name = ?2, enabled = ?3, transport = ?4, command = ?5, args_json = ?6, "
      "env_json = ?7, url = ?8, permission_level = ?9, updated_at = ?10 WHERE id = ?1",
      id, values.name, values.enabled, values.transport, values.command, values.args_json, env_json, values.url,
      values.permission_level, util::now_ms()));
  if (changed == 0) return server_not_found(is_zh);
  TRY(update_skill_permissions(*db, id, values.permission_level));
  // The form sends the switch with every edit; only a changed one is a word.
  note_write(*db, before, false);
  return respond_server(*db, load_server(*db, id));
}

Result<json> delete_mcp_server(const app::Call& call) {
  const std::string& id = call.args.text("id");
  auto db = TRY(call.state->db.lock());
  TRY(delete_server_skills(*db, id));
  TRY(db->execute("DELETE FROM mcp_servers WHERE id = ?1", id));
  return json(nullptr);
}

}  // namespace

Status update_skill_permissions(const sqlite::Connection& connection, std::string_view server_id,
                                std::string_view permission_level) {
  TRY(connection.execute(
      "UPDATE skills SET permission_level = ?1, updated_at = ?2 WHERE handler_type = 'mcp' AND metadata LIKE ?3 "
      "ESCAPE '\\'",
      permission_level, util::now_ms(), server_skill_pattern(server_id)));
  return {};
}

Result<json> respond_server(const sqlite::Connection& connection, Result<McpServer> server) {
  if (!server.ok()) return server.take_error();
  return page_server_json(connection, server.value());
}

void register_server_commands(app::CommandTable& table) {
  table.set_input_reader("McpServerInput", [](const json& value) -> Status {
    TRY(read_server_input(value));
    return {};
  });
  table.set_handler("list_mcp_servers", list_mcp_servers);
  table.set_handler("set_mcp_server_enabled", set_mcp_server_enabled);
  table.set_handler("create_mcp_server", create_mcp_server);
  table.set_handler("update_mcp_server", update_mcp_server);
  table.set_handler("delete_mcp_server", delete_mcp_server);
}

}  // namespace mcp
