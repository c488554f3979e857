// The page's tool commands: test a server, list its mirrored tools, offer
// mirrored tools for knowledge sources, refresh a server's mirror, and
// enable-and-refresh in one step.
#pragma once

#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace app {
class CommandTable;
}

namespace sqlite {
class Connection;
}

namespace mcp {

/// The views of a server's mirrored rows (McpToolView JSON), sorted by tool
/// name byte-wise. Fails with the database's text.
Result<json> server_tool_views(const sqlite::Connection& connection, std::string_view server_id);

/// Every mirrored tool whose server still exists, as McpKnowledgeToolOption
/// JSON: enabled servers first, then enabled skills, then by server name
/// and tool name. Fails with the text of its first query only.
Result<json> knowledge_tool_options(const sqlite::Connection& connection);

/// Installs test_mcp_server, list_mcp_server_tools,
/// list_mcp_knowledge_tool_options, refresh_mcp_server_tools and
/// test_enable_refresh_mcp_server.
void register_tool_commands(app::CommandTable& table);

}  // namespace mcp
