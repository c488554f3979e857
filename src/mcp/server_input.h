// The server form of the page (McpServerInput): its strict reader, its
// checks, and the normalisation of its two JSON texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace mcp {

struct McpServerInput {
  std::string name;
  bool enabled = false;
  std::string transport;
  std::string command;
  std::string argsJson;
  std::string envJson;
  std::optional<std::string> url;  // missing or null: none
  std::string permissionLevel;
};

/// Reads the input object; unknown keys are ignored. Fails with the record
/// reader's text for a value that is no object ("... expected struct
/// McpServerInput"), the first missing key in declared order, or a value of
/// the wrong type.
Result<McpServerInput> read_server_input(const json& value);

/// What a valid form becomes in the row: name and command trimmed, the two
/// JSON texts normalised (env values still in clear; see env_secrets.h).
struct ServerValues {
  std::string name;
  bool enabled = false;
  std::string transport;
  std::string command;
  std::string args_json;
  std::string env_json;
  std::optional<std::string> url;
  std::string permission_level;
};

/// Checks the form in order (name, transport, command, permission level,
/// arguments, environment) and answers the first failure's text (zh/en by
/// is_zh; the JSON texts' failures are English in both), or the row values.
Result<ServerValues> validate_server_input(const McpServerInput& input, bool is_zh);

/// Trimmed; empty gives "[]". Otherwise exactly one JSON array, written back
/// compact with sorted object keys. Fails with the reader's message (which
/// names line and column) or "Expected a JSON array.".
Result<std::string> normalize_args_json(std::string_view text);

/// As normalize_args_json for an object: empty gives "{}"; a value that is
/// no object gives "Expected a JSON object.".
Result<std::string> normalize_env_json(std::string_view text);

/// True for the five permission levels a server (and a skill) may have.
bool is_permission_level(std::string_view level);

}  // namespace mcp
