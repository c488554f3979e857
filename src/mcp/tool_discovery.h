// Asking one server for its tools: one "tools/list" exchange over a server
// process started for it and stopped before the answer.
#pragma once

#include <string>
#include <vector>

#include "mcp/server_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace mcp {

/// One tool as the server described it.
struct McpTool {
  std::string name;         // as sent; may be empty
  std::string description;  // empty when missing or not a text
  /// "inputSchema" as sent (null included); when missing, {"type": "object",
  /// "properties": {}}.
  json inputSchema;
};

/// The server's tools in its order. `server` must carry its env values in
/// clear (open_server_env). Elements that are no object or have no text
/// "name" are skipped; a cursor for further pages is not followed. Fails
/// with the client's text (start, initialize, the request) or "MCP server
/// returned no tools list." (zh/en by is_zh) when the result has no "tools"
/// array. The server is stopped on every path after it started.
Result<std::vector<McpTool>> list_tools(const McpServer& server, bool is_zh);

/// The tools of a result of "tools/list"; the no-tools-list text when it has
/// no "tools" array.
Result<std::vector<McpTool>> read_tools(const json& result, bool is_zh);

/// The compact sorted-key JSON text of a tool's schema, as stored and shown.
std::string schema_text(const McpTool& tool);

}  // namespace mcp
