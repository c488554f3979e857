// The mirror of a server's tools in the `skills` table: one row with handler
// type "mcp" per tool, created when new, refreshed when seen again, deleted
// when the server no longer lists it; and the queries that find those rows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/skill_record.h"
#include "mcp/server_record.h"
#include "mcp/tool_discovery.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace mcp {

/// Lower-cases A-Z, keeps a-z, 0-9 and "_", turns every other character
/// into "_", then joins the non-empty pieces between underscores with one
/// "_"; "tool" when nothing is left.
std::string sanitize_name_part(std::string_view text);

/// The mirrored description of a tool of `server_name`.
std::string mirrored_description(const McpTool& tool, std::string_view server_name);

/// Writes the rows of `tools` for `server` and deletes the server's rows
/// whose tool is gone. New rows are enabled and named "mcp_<server>_<tool>"
/// (a "_2", "_3", ... suffix past names and ids that skills other than this
/// server's mirrors hold, so no script skill or other server's mirror is
/// ever taken over); existing rows keep id, name, enabled and created_at. A row under the chosen id that
/// is not this server's mirror is left unchanged and fails the sync. Runs
/// without a transaction: a failing statement ends it with the database's
/// text and leaves what was written.
Status sync_tools_to_skills(const sqlite::Connection& connection, const McpServer& server,
                            const std::vector<McpTool>& tools);

/// The server's mirrored rows by tool name: rows whose metadata parses and
/// names exactly this server (rows with other metadata are left alone).
Result<std::map<std::string, skills::SkillRecord>> server_skills_by_tool(const sqlite::Connection& connection,
                                                                         std::string_view server_id);

/// The server's mirrored rows (metadata naming exactly this server), by name.
Result<std::vector<skills::SkillRecord>> list_server_skills(const sqlite::Connection& connection,
                                                            std::string_view server_id);

/// Deletes the server's mirrored rows (server_skills_by_tool) and no other.
Status delete_server_skills(const sqlite::Connection& connection, std::string_view server_id);

/// Every MCP row of every server, by name.
Result<std::vector<skills::SkillRecord>> list_mcp_skills(const sqlite::Connection& connection);

}  // namespace mcp
