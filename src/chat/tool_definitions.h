// The function tools offered to the model in a decision request, one per
// routed skill.
#pragma once

#include "app/skill_record.h"
#include "platform/json.h"

namespace chat::tools::call {

/// {"type":"function","function":{"name","description","parameters"}}: the
/// description carries a warning that only a real tool_call runs the tool;
/// a parameter schema that is not JSON becomes an empty object schema.
json tool_definition(const skills::SkillRecord& skill, bool is_zh);

}  // namespace chat::tools::call
