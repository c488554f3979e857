// Skills mirrored from MCP servers: one tool call on a server started for it.
#pragma once

#include <string>

#include "app/skill_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills::execution {

/// Calls the tool named in the skill's metadata on its server; the tool's
/// text, or the error text of whatever step failed (including a result the
/// server flagged as an error).
Result<std::string> run_mcp_skill(const sqlite::Connection& connection, const SkillRecord& skill,
                                  const json& arguments, bool is_zh);

}  // namespace skills::execution
