// Strict reading of a tool-decision reply.
#include "chat/tool_decision.h"

#include "i18n/catalogue.h"
#include "platform/json.h"

namespace chat::tools::call {

namespace {

/// The member `key` as an array; absent or null gives none when `optional`.
Result<const json*> array_field(const json& object, std::string_view key, bool optional) {
  auto found = object.find(key);
  if (found == object.end() || (optional && found->is_null())) {
    // A null pointer stands for "no list" and is returned only when `optional` is set, so callers
    // passing false may dereference the result directly.
    if (optional) return static_cast<const json*>(nullptr);
    return fail("missing field `" + std::string(key) + "`");
  }
  // With `optional` false, a key that is present but null ends here as a wrong type, not as a
  // missing field.
  if (!found->is_array()) return jsonx::invalid_field_type(key, *found, "a sequence");
  // The pointer leads into `object` and is valid only while that JSON tree lives unchanged.
  return &*found;
}

// All three texts are required. `arguments` is checked only for being a string, so a call whose
// arguments are not valid JSON still decodes.
Result<ToolCall> read_tool_call(const json& value) {
  TRY(jsonx::require_object(value, "ToolDecisionToolCall"));
  ToolCall call;
  call.id = TRY(jsonx::require_string(value, "id"));
  const json* function = TRY(jsonx::require_field(value, "function"));
  TRY(jsonx::require_object(*function, "ToolDecisionFunction"));
  call.name = TRY(jsonx::require_string(*function, "name"));
  call.arguments = TRY(jsonx::require_string(*function, "arguments"));
  return call;
}

// Missing content is flattened to an empty text, but `reasoning_content` keeps absent and empty
// apart, because the tool loop sends the field back to the model only when it was present. One
// malformed tool call fails the whole choice.
Result<ToolDecision> read_choice(const json& value) {
  TRY(jsonx::require_object(value, "ToolDecisionChoice"));
  const json* message = TRY(jsonx::require_field(value, "message"));
  TRY(jsonx::require_object(*message, "ToolDecisionMessage"));
  ToolDecision decision;
  decision.content = TRY(jsonx::optional_string(*message, "content")).value_or("");
  decision.reasoning_content = TRY(jsonx::optional_string(*message, "reasoning_content"));
  const json* calls = TRY(array_field(*message, "tool_calls", true));
  if (calls == nullptr) return decision;
  for (const json& call : *calls) decision.tool_calls.push_back(TRY(read_tool_call(call)));
  return decision;
}

}  // namespace

Result<std::vector<ToolDecision>> read_decision_choices(std::string_view body) {
  json root = TRY(jsonx::parse_unique_keys(body));
  TRY(jsonx::require_object(root, "ToolDecisionResponse"));
  // Points into `root`, which therefore has to stay alive until the loop below has copied the
  // choices out.
  const json* choices = TRY(array_field(root, "choices", false));
  // Every choice is read, so a malformed later one fails the reply as well.
  std::vector<ToolDecision> decoded;
  for (const json& choice : *choices) decoded.push_back(TRY(read_choice(choice)));
  return decoded;
}

Result<ToolDecision> decode_tool_decision(std::string_view body, bool is_zh) {
  auto decoded = TRY(read_decision_choices(body));
  // Must come before `front()`, which is undefined on an empty vector.
  if (decoded.empty()) return fail(std::string(i18n::lookup(is_zh, "chat.noChoices")));
  return std::move(decoded.front());
}

}  // namespace chat::tools::call
