// The page's server commands: list, enable or disable, create, update and
// delete MCP servers, and the reader of their input object.
#pragma once

#include <string_view>

#include "mcp/server_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace app {
class CommandTable;
}

namespace sqlite {
class Connection;
}

namespace mcp {

/// Copies a server's permission level to its mirrored skills and moves their
/// updated_at. Fails with the database's text.
Status update_skill_permissions(const sqlite::Connection& connection, std::string_view server_id,
                                std::string_view permission_level);

/// A command's answer for a loaded server: its page JSON form, or the error.
Result<json> respond_server(const sqlite::Connection& connection, Result<McpServer> server);

/// Installs list_mcp_servers, set_mcp_server_enabled, create_mcp_server,
/// update_mcp_server, delete_mcp_server and the McpServerInput reader.
void register_server_commands(app::CommandTable& table);

}  // namespace mcp
