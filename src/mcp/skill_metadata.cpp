// Reading and writing the metadata of mirrored MCP skills.
#include "mcp/skill_metadata.h"

#include "platform/json.h"

namespace mcp {

// Converts between the metadata text of a mirrored skill and its three members, failing on a
// missing serverId or toolName but reading a missing serverName as empty.
Result<McpSkillMetadata> parse_skill_metadata(std::string_view text) {
  json value = TRY(jsonx::parse(text));
  TRY(jsonx::require_object(value, "McpSkillMetadata"));
  McpSkillMetadata metadata;
  metadata.serverId = TRY(jsonx::require_string(value, "serverId"));
  metadata.toolName = TRY(jsonx::require_string(value, "toolName"));
  metadata.serverName = jsonx::get_string(value, "serverName").value_or("");
  return metadata;
}

// Server "s1" named "Files" with tool "read" gives
// `{"serverId":"s1","serverName":"Files","toolName":"read"}`.
std::string write_skill_metadata(std::string_view server_id, std::string_view server_name,
                                 std::string_view tool_name) {
  json out = json::object();
  out["serverId"] = std::string(server_id);
  out["serverName"] = std::string(server_name);
  out["toolName"] = std::string(tool_name);
  return jsonx::dump(out);
}

}  // namespace mcp
