// The built-in server catalogue and its two commands. Installing never
// resets a row the user has since enabled, disabled or edited.
#include "mcp/builtin_servers.h"

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/language.h"
#include "mcp/env_secrets.h"
#include "mcp/server_commands.h"
#include "mcp/stdio_client.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace mcp {

namespace {

// Fields come from the catalogue even when the installed row has been edited, so they can differ
// from what "server" shows. "server" is null until a row exists, and is built by page_server_json
// so that secret env values are masked.
json builtin_view(const sqlite::Connection& db, const BuiltinMcpServerEntry& entry, bool is_zh,
                  const std::optional<McpServer>& installed) {
  json view = json::object();
  view["key"] = entry.key;
  view["name"] = entry.name;
  view["description"] = is_zh ? entry.description_zh : entry.description_en;
  view["transport"] = entry.transport;
  view["command"] = entry.command;
  view["argsJson"] = entry.args_json;
  view["envJson"] = entry.env_json;
  view["permissionLevel"] = entry.permission_level;
  view["server"] = installed ? page_server_json(db, *installed) : json(nullptr);
  return view;
}

Result<json> list_builtin_mcp_servers(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  json out = json::array();
  for (const auto& entry : builtin_catalogue()) {
    // One query per entry, all under the same lock. The first failing query or unreadable row
    // fails the whole list.
    auto installed = TRY(load_builtin_server(*db, entry.key));
    out.push_back(builtin_view(*db, entry, is_zh, installed));
  }
  return out;
}

// The match is exact and case-sensitive. The pointer refers into the static catalogue, so it stays
// valid after the call; null means an unknown key.
const BuiltinMcpServerEntry* find_entry(std::string_view key) {
  for (const auto& entry : builtin_catalogue()) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

// The conflict target names the partial index's condition: SQLite matches a
// partial unique index only when the upsert repeats it.
Status insert_builtin(const sqlite::Connection& db, const BuiltinMcpServerEntry& entry) {
  const int64_t now = util::now_ms();
  // Values are positional and must follow the order of kServerColumns; the literal 0 stores the
  // row switched off. On a conflict the new id and the catalogue values are discarded, and only
  // source and updated_at change.
  TRY(db.execute("INSERT INTO mcp_servers (" + std::string(kServerColumns) +
                     ") VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, NULL, ?7, 'builtin', ?8, ?9, ?10) "
                     "ON CONFLICT(builtin_key) WHERE builtin_key IS NOT NULL "
                     "DO UPDATE SET source = 'builtin', updated_at = excluded.updated_at",
                 ids::new_prefixed_id("mcp_server"), entry.name, entry.transport, entry.command, entry.args_json,
                 entry.env_json, entry.permission_level, entry.key, now, now));
  return {};
}

Result<json> ensure_builtin_mcp_server(const app::Call& call) {
  const std::string& key = call.args.text("key");
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  const BuiltinMcpServerEntry* entry = find_entry(key);
  if (entry == nullptr) return fail(pick_text(is_zh, "Built-in MCP server not found.", "找不到内置 MCP 服务"));
  auto installed = TRY(load_builtin_server(*db, entry->key));
  // An installed row is answered as it stands, so repeating the command does not even move
  // updated_at.
  if (installed) return respond_server(*db, std::move(*installed));
  TRY(insert_builtin(*db, *entry));
  // Read back instead of assembled here: if the upsert met an existing row, that row kept its own
  // id and settings.
  auto created = TRY(load_builtin_server(*db, entry->key));
  if (!created) return fail("Built-in MCP server was not created.");
  return respond_server(*db, std::move(*created));
}

}  // namespace

// Built once, on the first call, and const afterwards, which keeps the pointers from find_entry
// valid.
const std::vector<BuiltinMcpServerEntry>& builtin_catalogue() {
  static const std::vector<BuiltinMcpServerEntry> catalogue = {{
      "codegraph",
      "CodeGraph",
      "Code structure, symbol search, call chains, and impact analysis for the current project.",
      "理解当前项目的代码结构、符号搜索、调用链和影响面分析。",
      "stdio",
      "codegraph",
      R"(["serve","--mcp","--path","."])",
      "{}",
      "read_only",
  }};
  return catalogue;
}

Result<std::optional<McpServer>> load_builtin_server(const sqlite::Connection& connection, std::string_view key) {
  std::string sql = "SELECT " + std::string(kServerColumns) + " FROM mcp_servers WHERE builtin_key = ?1";
  // Two failures are possible: the query itself, caught here, and the mapping of a found row,
  // caught by the TRY below.
  auto row = TRY(connection.query_optional(sql, map_server_row, key));
  // A missing row is a success with an empty optional, which callers read as "not installed".
  if (!row) return std::optional<McpServer>{};
  return std::optional<McpServer>(TRY(std::move(*row)));
}

void register_builtin_commands(app::CommandTable& table) {
  table.set_handler("list_builtin_mcp_servers", list_builtin_mcp_servers);
  table.set_handler("ensure_builtin_mcp_server", ensure_builtin_mcp_server);
}

}  // namespace mcp
