// Reading and checking the agent editor's fields.
#include "models/agent_input.h"

#include "app/agent_capabilities.h"
#include "i18n/catalogue.h"
#include "models/agent_record.h"
#include "platform/text.h"

namespace agents {

// Turns the JSON sent by the agent editor into the values that get stored, in two passes. The
// reader only makes sure that the five keys hold strings; the checker then trims them and applies
// the rules, one of which needs the database. The first rule that fails ends the check, so a
// caller gets either a complete checked value or an error.
Result<AgentInput> read_agent_input(const json& value) {
  TRY(jsonx::require_object(value, "AgentInput"));
  AgentInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.description = TRY(jsonx::require_string(value, "description"));
  input.system_prompt = TRY(jsonx::require_string(value, "systemPrompt"));
  input.default_model = TRY(jsonx::require_string(value, "defaultModel"));
  input.capabilities_json = TRY(jsonx::require_string(value, "capabilitiesJson"));
  return input;
}

Result<CheckedAgentInput> check_agent_input(const sqlite::Connection& connection, const AgentInput& input,
                                            bool is_zh, const std::optional<std::string>& stored_default_model) {
  CheckedAgentInput checked;
  checked.name = text::trim(input.name);
  if (checked.name.empty()) return fail(std::string(i18n::lookup(is_zh, "agents.nameRequired")));
  checked.default_model = text::trim(input.default_model);
  // The trimmed input is what gets compared: with "old" stored, " old " skips the provider lookup,
  // while "new" is looked up.
  const bool unchanged = stored_default_model.has_value() && *stored_default_model == checked.default_model;
  if (!unchanged) TRY(check_default_model(connection, checked.default_model, is_zh));
  checked.description = text::trim(input.description);
  checked.system_prompt = text::trim(input.system_prompt);
  checked.capabilities_json = normalize_capabilities_json(input.capabilities_json);
  return checked;
}

}  // namespace agents
