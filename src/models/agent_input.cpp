// Reading and checking the agent editor's fields.
#include "models/agent_input.h"

#include "i18n/catalogue.h"
#include "models/agent_capabilities.h"
#include "models/agent_record.h"
#include "platform/text.h"

namespace agents {

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + jsonx::dump(value);
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "a value of another kind";
  }
}

Result<std::string> read_text_field(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
  if (!it->is_string()) return fail("invalid type: " + describe_json_value(*it) + ", expected a string");
  return it->get<std::string>();
}

Result<AgentInput> read_agent_input(const json& value) {
  if (!value.is_object()) return fail("invalid type: " + describe_json_value(value) + ", expected struct AgentInput");
  AgentInput input;
  input.name = TRY(read_text_field(value, "name"));
  input.description = TRY(read_text_field(value, "description"));
  input.system_prompt = TRY(read_text_field(value, "systemPrompt"));
  input.default_model = TRY(read_text_field(value, "defaultModel"));
  input.capabilities_json = TRY(read_text_field(value, "capabilitiesJson"));
  return input;
}

Result<CheckedAgentInput> check_agent_input(const sqlite::Connection& connection, const AgentInput& input,
                                            bool is_zh, const std::optional<std::string>& stored_default_model) {
  CheckedAgentInput checked;
  checked.name = text::trim(input.name);
  if (checked.name.empty()) return fail(std::string(i18n::lookup(is_zh, "agents.nameRequired")));
  checked.default_model = text::trim(input.default_model);
  const bool unchanged = stored_default_model.has_value() && *stored_default_model == checked.default_model;
  if (!unchanged) TRY(check_default_model(connection, checked.default_model, is_zh));
  checked.description = text::trim(input.description);
  checked.system_prompt = text::trim(input.system_prompt);
  checked.capabilities_json = normalize_capabilities_json(input.capabilities_json);
  return checked;
}

}  // namespace agents
