// The `metadata` text of a mirrored MCP skill: which server and which tool
// of it the skill runs.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace mcp {

struct McpSkillMetadata {
  std::string serverId;
  std::string serverName;  // empty when the text has none; never required
  std::string toolName;
};

/// Reads metadata text: a JSON object whose "serverId" and "toolName" are
/// texts; other members are ignored. Fails with the reader's message (a
/// syntax error, "missing field `serverId`", a wrong type).
Result<McpSkillMetadata> parse_skill_metadata(std::string_view text);

/// The stored form: compact, exactly serverId, serverName and toolName in
/// that order. Mirrored rows are found by the compact serverId member
/// (server_skill_pattern), so the form must not change.
std::string write_skill_metadata(std::string_view server_id, std::string_view server_name,
                                 std::string_view tool_name);

}  // namespace mcp
