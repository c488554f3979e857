// One row of `mcp_servers` as the MCP code passes it around: the record, its
// row mapping, its JSON form, loading by id, and the LIKE pattern that finds
// the mirrored skills of a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace mcp {

struct McpServer {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string transport;
  std::string command;
  std::string args_json;  // compact JSON array text
  /// Compact JSON object text. As stored, values under secret-looking names
  /// are sealed (env_secrets.h); only `open_server_env` gives them in clear.
  std::string env_json;
  std::optional<std::string> url;
  std::string permission_level;
  std::string source;  // "custom" or "builtin"
  std::optional<std::string> builtin_key;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  bool operator==(const McpServer&) const = default;
};

/// The thirteen columns every server query selects, in map_server_row's order.
inline constexpr std::string_view kServerColumns =
    "id, name, enabled, transport, command, args_json, env_json, url, permission_level, source, builtin_key, "
    "created_at, updated_at";

/// A record from one row of kServerColumns. `enabled` is true only for a
/// stored 1. A column of another storage type fails with the statement's
/// type error.
Result<McpServer> map_server_row(const sqlite::Statement& row);

/// The JSON form: the thirteen camelCase keys in declared order, with
/// argsJson and envJson as strings holding the JSON texts. The env text is
/// written as the record holds it; commands answer `page_server_json`
/// (env_secrets.h), which masks secret values.
json write_server_json(const McpServer& server);

/// The row with this id; no row gives "Query returned no rows", any other
/// failure the database's text.
Result<McpServer> load_server(const sqlite::Connection& connection, std::string_view id);

/// The server's revision: a count of every write of its row and of its
/// mirrored skills so far (the database's triggers keep it). None when no row
/// has this id; any other failure gives the database's text.
Result<std::optional<int64_t>> server_revision(const sqlite::Connection& connection, std::string_view id);

/// `%"serverId":"<id>"%` with "\", "%" and "_" of the id escaped by "\":
/// matches the compact serverId member of a mirrored skill's metadata under
/// `LIKE ?n ESCAPE '\'` (every statement must say ESCAPE). An id holding
/// quotes or other JSON escapes is matched by its raw text, so callers that
/// need an exact match check the parsed metadata too.
std::string server_skill_pattern(std::string_view server_id);

}  // namespace mcp
