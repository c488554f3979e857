// The messages every answer to a user turn starts from: one system message
// with the agent's instructions and what the engine knows beyond the recent
// dialogue (memory, summary, knowledge, instruction skills), then the last
// messages of the session.
#pragma once

#include <string>
#include <vector>

#include "app/skill_record.h"
#include "platform/json.h"
#include "workflow/workflow_context.h"

namespace chat::generation::request {

/// History entries looked at (system messages among them are dropped, not
/// replaced by older ones).
inline constexpr size_t kHistoryWindow = static_cast<size_t>(workflow::context::kRecentMessages);
/// Characters of an instruction skill's trimmed content that reach the prompt.
inline constexpr size_t kInstructionChars = 4000;

/// The request messages: {"role","content"} objects, the system message
/// first. Texts are in Chinese when `is_zh`. Touches neither the database
/// nor the network; never fails.
json build_request_messages(const workflow::context::WorkflowContext& context,
                            const std::vector<skills::SkillRecord>& instruction_skills, bool is_zh);

/// One block per skill with usable instruction content ("### name",
/// description, the first kInstructionChars characters of the trimmed
/// content), joined by blank lines; empty when none contributes.
std::string instruction_skills_block(const std::vector<skills::SkillRecord>& skills, bool is_zh);

}  // namespace chat::generation::request
