// The MCP subsystem's one registration point.
#include "mcp/register_commands.h"

#include "mcp/builtin_servers.h"
#include "mcp/server_commands.h"
#include "mcp/tool_commands.h"

namespace mcp {

void register_commands(app::CommandTable& table) {
  register_server_commands(table);
  register_builtin_commands(table);
  register_tool_commands(table);
}

}  // namespace mcp
