// Installs the handlers of the MCP commands.
#pragma once

namespace app {
class CommandTable;
}

namespace mcp {

/// The twelve MCP commands (servers, built-in servers, tools) and the
/// McpServerInput reader.
void register_commands(app::CommandTable& table);

}  // namespace mcp
