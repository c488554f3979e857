// Skills mirrored from MCP servers.
#include "skills/mcp_skill.h"

namespace skills::execution {

// The MCP client is not part of this build yet: the call is refused rather
// than pretending the tool ran.
Result<std::string> run_mcp_skill(const sqlite::Connection&, const SkillRecord& skill, const json&, bool is_zh) {
  if (is_zh) return fail("技能 " + skill.name + " 需要的 MCP 客户端尚不可用");
  return fail("Skill " + skill.name + " needs the MCP client, which is not available yet.");
}

}  // namespace skills::execution
