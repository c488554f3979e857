// The script-skill manifest "skill.json": its reader (object or positional
// array) and the checks a package must pass before it is registered.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::manifest {

/// One "skill.json" as read; keys not listed here are ignored.
struct ExternalSkillManifest {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> version;  // absent or null: "0.0.0" in the row
  std::string handlerType;
  std::string entry;
  std::optional<std::string> runtime;  // absent or null: "node" in the row
  std::string permissionLevel;
  json parametersSchema;
};

/// Parses a manifest text: one object (a top-level key given twice is an
/// error) or an array of the nine values in declared order. Every failure
/// is the reader's message followed by " at line L column C": "missing field
/// `name`", "duplicate field `id`", a type error naming the field, or a
/// syntax error.
Result<ExternalSkillManifest> parse_skill_json(std::string_view text);

/// Reads the file as UTF-8 and parses it; a read failure is the operating
/// system's text.
Result<ExternalSkillManifest> read_skill_json(const std::filesystem::path& path);

/// Non-empty, and only ASCII letters, digits, "_" and "-".
bool is_identifier(std::string_view value);

/// The package checks, first failure wins, as catalogue texts in the chosen
/// language: id and name identifiers, a description, handlerType "command",
/// a known permission level, runtime node or python, an entry that is
/// relative, free of "..", and a regular file under `skill_folder`, and an
/// object as parameter schema.
Status validate_skill_json(const ExternalSkillManifest& manifest, const std::filesystem::path& skill_folder,
                           bool is_zh);

/// The schema as stored: compact, object keys sorted byte-wise at every
/// level, non-ASCII characters as UTF-8.
std::string schema_text(const json& schema);

}  // namespace skills::manifest
