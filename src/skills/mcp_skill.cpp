// Skills mirrored from MCP servers: the exchange itself belongs to the MCP
// client; here its outcome becomes the call's result or error.
#include "skills/mcp_skill.h"

#include "mcp/tool_call.h"

namespace skills::execution {

Result<std::string> run_mcp_skill(const sqlite::Connection& connection, const SkillRecord& skill,
                                  const json& arguments, bool is_zh) {
  mcp::ToolCallOutcome outcome = mcp::call_tool(connection, skill, arguments, is_zh);
  if (outcome.is_error) return fail(std::move(outcome.text));
  return std::move(outcome.text);
}

}  // namespace skills::execution
