// The test MCP server (mcp_server.mjs beside this header): a real node
// process speaking JSON-RPC lines, scripted per test through one JSON
// argument. See the script's header for what it can be told to do.
#pragma once

#include <filesystem>
#include <string>

#include "platform/json.h"

namespace fakes {

/// The server script's path.
inline std::filesystem::path mcp_server_script() {
  return std::filesystem::absolute(std::filesystem::path(__FILE__)).parent_path() / "mcp_server.mjs";
}

/// The args_json of a server record that runs the script with `script`
/// (command "node").
inline std::string mcp_server_args(const json& script = json::object()) {
  json args = json::array({mcp_server_script().string(), jsonx::dump(script)});
  return jsonx::dump(args);
}

}  // namespace fakes
