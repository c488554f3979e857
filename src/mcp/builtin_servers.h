// The fixed catalogue of MCP servers the program knows how to configure, and
// the two commands that list it and install an entry as a disabled row with
// source "builtin".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "mcp/server_record.h"
#include "platform/result.h"

namespace app {
class CommandTable;
}

namespace sqlite {
class Connection;
}

namespace mcp {

struct BuiltinMcpServerEntry {
  std::string_view key;
  std::string_view name;
  std::string_view description_en;
  std::string_view description_zh;
  std::string_view transport;
  std::string_view command;
  std::string_view args_json;
  std::string_view env_json;
  std::string_view permission_level;
};

/// The entries in catalogue order.
const std::vector<BuiltinMcpServerEntry>& builtin_catalogue();

/// The installed row of a catalogue key, none when there is none; fails
/// with the database's text.
Result<std::optional<McpServer>> load_builtin_server(const sqlite::Connection& connection, std::string_view key);

/// Installs list_builtin_mcp_servers and ensure_builtin_mcp_server.
void register_builtin_commands(app::CommandTable& table);

}  // namespace mcp
