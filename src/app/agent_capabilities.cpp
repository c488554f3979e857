// Reader and canonical writer of agent capability flags.
#include "app/agent_capabilities.h"

#include <array>
#include <utility>

#include "platform/json.h"

namespace {

using Flag = bool AgentCapabilities::*;

// Defaults, reading and writing all loop over this table, so a new flag needs a struct member, a
// row here and a larger array size. Row order is the key order of the canonical text, so moving a
// row changes that text.
constexpr std::array<std::pair<std::string_view, Flag>, 10> kFlags{{
    {"deepThinking", &AgentCapabilities::deepThinking},
    {"knowledge", &AgentCapabilities::knowledge},
    {"memory", &AgentCapabilities::memory},
    {"safeSkills", &AgentCapabilities::safeSkills},
    {"dangerousSkills", &AgentCapabilities::dangerousSkills},
    {"network", &AgentCapabilities::network},
    {"workspaceWrite", &AgentCapabilities::workspaceWrite},
    {"shell", &AgentCapabilities::shell},
    {"contextCompression", &AgentCapabilities::contextCompression},
    {"browser", &AgentCapabilities::browser},
}};

json default_object() {
  const AgentCapabilities defaults;
  json object = json::object();
  for (const auto& [key, flag] : kFlags) object[std::string(key)] = defaults.*flag;
  return object;
}

// Granting the high-risk capability implies file writing and shell commands,
// unless the stored object decides those two flags itself (even as false).
void derive_from_dangerous(const json& stored, json& merged) {
  auto dangerous = stored.find("dangerousSkills");
  // A non-boolean value only skips the derivation here; parse_capabilities later rejects it and
  // returns the defaults.
  if (dangerous == stored.end() || !dangerous->is_boolean() || !dangerous->get<bool>()) return;
  if (!stored.contains("workspaceWrite")) merged["workspaceWrite"] = true;
  if (!stored.contains("shell")) merged["shell"] = true;
}

}  // namespace

namespace models::agent {

AgentCapabilities parse_capabilities(std::string_view text) {
  json merged = default_object();
  if (auto parsed = jsonx::parse(text); parsed.ok() && parsed->is_object()) {
    const json& stored = parsed.value();
    // Unknown keys are copied too but have no effect, since only keys in kFlags are read back.
    for (const auto& [key, value] : stored.items()) merged[key] = value;
    // The derivation must look at the stored object: merged already holds all ten keys, so its
    // contains tests would never let a flag be raised.
    derive_from_dangerous(stored, merged);
  }
  AgentCapabilities capabilities;
  for (const auto& [key, flag] : kFlags) {
    const json& value = merged[std::string(key)];
    // One bad flag discards the good ones too: {"memory":false,"shell":1} gives memory true again.
    if (!value.is_boolean()) return AgentCapabilities{};
    capabilities.*flag = value.get<bool>();
  }
  return capabilities;
}

}  // namespace models::agent

namespace agents {

std::string capabilities_to_json(const AgentCapabilities& capabilities) {
  std::string out = "{";
  for (const auto& [key, flag] : kFlags) {
    // Only the opening brace is present before the first key, so size 1 means no comma yet.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    out += capabilities.*flag ? "true" : "false";
  }
  out += '}';
  return out;
}

// Normalizing again changes nothing: the output names all ten keys, so the derivation finds
// workspaceWrite and shell already decided.
std::string normalize_capabilities_json(std::string_view text) {
  return capabilities_to_json(models::agent::parse_capabilities(text));
}

}  // namespace agents
