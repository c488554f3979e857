// The ten capability flags of an agent: a tolerant reader of the stored JSON
// text and the one canonical writer, whose text is also the column default.
#pragma once

#include <string>
#include <string_view>

/// What an agent may do. Defaults are the flags of a new agent.
struct AgentCapabilities {
  bool deepThinking = true;
  bool knowledge = true;
  bool memory = true;
  bool safeSkills = true;
  bool dangerousSkills = false;
  bool network = true;
  bool workspaceWrite = false;
  bool shell = false;
  bool contextCompression = true;
  bool browser = false;

  bool operator==(const AgentCapabilities&) const = default;
};

namespace models::agent {

/// Flags from stored text. Members of a JSON object replace the defaults; when
/// `dangerousSkills` is true, `workspaceWrite` and `shell` that the object does
/// not name become true. Never fails: text that is not JSON, a value that is
/// not an object, or any of the ten flags that is not a JSON boolean gives the
/// complete defaults.
AgentCapabilities parse_capabilities(std::string_view text);

}  // namespace models::agent

namespace agents {

/// The canonical compact text: the ten keys in declared order, no white space.
std::string capabilities_to_json(const AgentCapabilities& capabilities);

/// parse_capabilities then capabilities_to_json: the only form that is stored.
std::string normalize_capabilities_json(std::string_view text);

}  // namespace agents
