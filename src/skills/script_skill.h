// External script skills: a node or python3 script of an installed package,
// given one JSON object on standard input, answering on standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/skill_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace skills::execution {

/// The program for a skill's runtime: "node" for "node" or none, "python3"
/// for "python" (exact, case-sensitive); none for anything else.
std::optional<std::string> script_program(const std::optional<std::string>& runtime);

/// The script's input: compact JSON with sorted keys at every level:
/// {"arguments": ..., "skill": {"id", "installPath", "name",
/// "permissionLevel"}, "workspaceDir": text or null}.
std::string script_input(const SkillRecord& skill, const json& arguments,
                         const std::optional<std::string>& workspace_dir);

/// Runs the skill's script (installPath joined with entry) in its install
/// folder with the input above, confined by the kernel: it may write only
/// in the workspace (when there is one) and its private temporary folder,
/// and read only those, its install folder and the system folders; it gets
/// no network unless its permission level declares it (declares_network),
/// and then only public addresses through the run's proxy (where the
/// kernel cannot hold it to the proxy, none: the answer or the error then
/// ends with "skills.networkWithheld"). Answers the trimmed standard output; when that is blank, "stderr:\n" and the
/// trimmed standard error; when both are blank, the no-output text. Fails
/// with the missing installPath / entry / entry-file or unsupported-runtime
/// text, the workspace rule's text for a stored workspace it refuses,
/// "skills.confinementUnavailable" where the kernel cannot confine it, or
/// the runner's error text.
Result<std::string> run_script_skill(const SkillRecord& skill, const json& arguments,
                                     const std::optional<std::string>& workspace_dir,
                                     const std::string& request_id, bool is_zh, uint64_t timeout_seconds);

}  // namespace skills::execution
