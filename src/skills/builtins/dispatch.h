// The built-in skills: one entry point that picks the built-in by the skill's
// exact name and runs it on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/skill_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace skills::builtins {

/// What one built-in receives. Everything is borrowed for the call.
struct BuiltinCall {
  const sqlite::Connection& connection;  // the tool loop's own connection
  const std::string& sessionId;
  const SkillRecord& skill;
  const json& arguments;  // as the model sent them; readers in args.h
  const std::optional<std::string>& workspaceDir;  // as stored, not yet checked
  const std::string& requestId;  // for cancellation of long or child-process work
  bool isZh;  // the UI language of every message
};

/// A built-in: its result text, or an error text that the model reads as the
/// tool's answer all the same.
using BuiltinFn = Result<std::string> (*)(const BuiltinCall& call);

/// Runs the built-in named exactly `skill.name` (byte for byte, no trimming,
/// no case folding). A name that is no built-in, or one whose built-in is not
/// in this build, fails with "Skill <name> does not have an available
/// built-in executor yet." (Chinese when `is_zh`). Otherwise the built-in's
/// own answer, unchanged.
Result<std::string> dispatch_builtin(const sqlite::Connection& connection, const std::string& session_id,
                                     const SkillRecord& skill, const json& arguments,
                                     const std::optional<std::string>& workspace_dir,
                                     const std::string& request_id, bool is_zh);

/// The text for a name without a built-in executor.
std::string unavailable_builtin_text(std::string_view name, bool is_zh);

}  // namespace skills::builtins
