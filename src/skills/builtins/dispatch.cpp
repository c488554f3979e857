// Dispatch of a built-in call by the skill's exact name.
#include "skills/builtins/dispatch.h"

#include "skills/builtins/builtin_table.h"

namespace skills::builtins {

std::string unavailable_builtin_text(std::string_view name, bool is_zh) {
  if (is_zh) return "技能 " + std::string(name) + " 还没有可用的内置执行器";
  return "Skill " + std::string(name) + " does not have an available built-in executor yet.";
}

Result<std::string> dispatch_builtin(const sqlite::Connection& connection, const std::string& session_id,
                                     const SkillRecord& skill, const json& arguments,
                                     const std::optional<std::string>& workspace_dir,
                                     const std::string& request_id, bool is_zh) {
  for (const BuiltinEntry& entry : builtin_table()) {
    if (entry.name != skill.name) continue;
    if (entry.run == nullptr) break;
    BuiltinCall call{connection, session_id, skill, arguments, workspace_dir, request_id, is_zh};
    return entry.run(call);
  }
  return fail(unavailable_builtin_text(skill.name, is_zh));
}

}  // namespace skills::builtins
