// The editor's agent fields as sent with create_agent and update_agent: their
// strict reader and the rules that turn them into the values stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace agents {

struct AgentInput {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::string default_model;
  std::string capabilities_json;
};

/// Reads an object with the five string keys name, description, systemPrompt,
/// defaultModel and capabilitiesJson; other keys are ignored. A missing key
/// or a value that is not a string fails with a reader message naming it.
Result<AgentInput> read_agent_input(const json& value);

/// The values that a create or update stores.
struct CheckedAgentInput {
  std::string name;               // trimmed, not empty
  std::string description;        // trimmed
  std::string system_prompt;      // trimmed
  std::string default_model;      // trimmed; empty or a provider id
  std::string capabilities_json;  // canonical
};

/// Applies the input rules in their order on the caller's locked connection:
/// the name must not be blank ("agents.nameRequired"), then the default model
/// must be empty or a provider id ("agents.invalidProvider"), texts trimmed
/// and flags normalised. `stored_default_model` is the value the agent being
/// updated already holds: sending it back unchanged passes even when it names
/// no provider (the seeded agents carry such a value).
Result<CheckedAgentInput> check_agent_input(const sqlite::Connection& connection, const AgentInput& input,
                                            bool is_zh,
                                            const std::optional<std::string>& stored_default_model = std::nullopt);

}  // namespace agents
