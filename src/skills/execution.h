// Running one tool call (built-in, external script or MCP tool) and storing
// its record. Called by the conversation engine's tool loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/skill_record.h"

namespace sqlite {
class Connection;
}

namespace skills::execution {

/// The `skill_invocations` row written for one call.
struct SkillInvocation {
  std::string id;
  std::string sessionId;
  std::string skillId;
  std::string skillName;
  std::string arguments;
  std::string result;
  std::string status;  // "success" or "error"
  int64_t latencyMs = 0;
  int64_t createdAt = 0;  // the start time of the call
};

/// How long an external script may run before it is killed.
inline constexpr uint64_t kScriptTimeoutSeconds = 30;

/// Bounds of one call; tests shorten them.
struct ExecuteLimits {
  uint64_t scriptTimeoutSeconds = kScriptTimeoutSeconds;
};

/// Runs `skill` with the model's argument text (invalid JSON counts as an
/// empty object) on the caller's open connection and stores the record.
/// Never fails as a call: every failure becomes status "error" with its text
/// as the result. Child processes and long built-ins stop when `request_id`
/// is cancelled.
///
/// By handler type: "builtin" runs skills::builtins::dispatch_builtin (a
/// "filesystem_write" call with "content" but no "action" gets "action":
/// "write"); "command" runs the package's script; "mcp" calls the tool of
/// the server named in the skill's metadata; anything else is refused. The
/// row goes into `skill_invocations` without a message id; a failed insert
/// changes nothing about the returned record.
SkillInvocation execute_skill(const sqlite::Connection& connection, const std::string& session_id,
                              const SkillRecord& skill, const std::string& arguments,
                              const std::optional<std::string>& workspace_dir, const std::string& request_id,
                              const ExecuteLimits& limits = {});

}  // namespace skills::execution
