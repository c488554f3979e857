// One row of the `skills` table as the catalogue, the conversation engine,
// tool execution and the MCP code pass it between them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}

namespace skills {

struct SkillRecord {
  std::string id;
  std::string name;  // the tool name offered to the model; calls match it byte for byte
  std::string description;
  bool enabled = false;
  std::string parametersSchema;  // JSON text
  std::string handlerType;       // builtin, command, instruction or mcp
  std::string permissionLevel;   // safe, read_only, workspace_write, network or dangerous
  std::optional<std::string> installPath;
  std::optional<std::string> entry;
  std::optional<std::string> runtime;
  std::optional<std::string> version;
  std::optional<std::string> instructionContent;
  std::optional<std::string> metadata;  // JSON text
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

/// Whether a skill's permission level declares network use ("network", and
/// "dangerous", which allows everything): only such a script skill's
/// program gets the network, and a channel turn never runs one.
bool declares_network(const SkillRecord& skill);

/// The fifteen columns every skill query selects, in map_skill_row's order.
inline constexpr std::string_view kSkillColumns =
    "id, name, description, enabled, parameters_schema, handler_type, permission_level, install_path, entry, "
    "runtime, version, instruction_content, metadata, created_at, updated_at";

/// A record from one row of kSkillColumns; a column that cannot be read is the
/// statement's error.
Result<SkillRecord> map_skill_row(const sqlite::Statement& row);

/// The record as the page receives it: the fifteen fields in declared order,
/// the schema and metadata as the stored JSON text (strings, not nested
/// values), absent optional texts as null.
json skill_to_json(const SkillRecord& skill);

/// A list of records as one JSON array, in the given order.
json skills_to_json(const std::vector<SkillRecord>& skills);

/// The whole catalogue in listing order: enabled rows first (by the stored
/// integer, descending), then by name byte-wise. One row that cannot be read
/// fails the whole list with that row's error; so does the statement.
Result<std::vector<SkillRecord>> query_skills(const sqlite::Connection& connection);

/// The row with this id; none when no row has it. Fails with the database
/// error's text or the row's read error.
Result<std::optional<SkillRecord>> find_skill(const sqlite::Connection& connection, std::string_view id);

}  // namespace skills
