// Tool definitions of the decision request.
#include "chat/tool_definitions.h"

namespace chat::tools::call {

namespace {

// Both variants start with their own full stop because they are glued straight onto the end of the
// skill's description.
constexpr const char* kRealCallOnlyEn =
    ". This function only executes when called through a real tool_call; do not claim in a normal reply that you "
    "have called or are calling this tool.";
constexpr const char* kRealCallOnlyZh = "。只有通过真实 tool_call 调用此函数才会执行；不要在普通回复里声称已经调用或正在调用此工具。";

}  // namespace

json tool_definition(const skills::SkillRecord& skill, bool is_zh) {
  auto schema = jsonx::parse(skill.parametersSchema);
  // The fallback covers only text that fails to parse. A schema that is valid JSON goes through as
  // it stands, without a check that it is an object.
  json parameters = schema.ok() ? schema.take_value() : json{{"type", "object"}, {"properties", json::object()}};
  json function = {{"name", skill.name},
                   {"description", skill.description + (is_zh ? kRealCallOnlyZh : kRealCallOnlyEn)},
                   {"parameters", std::move(parameters)}};
  return {{"type", "function"}, {"function", std::move(function)}};
}

}  // namespace chat::tools::call
