// Reading and checking "skill.json" manifests.
#include "skills/skill_json.h"

#include <array>

#include "i18n/catalogue.h"
#include "platform/json_reader.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skills/skill_files.h"

namespace skills::manifest {

namespace {

constexpr std::string_view kTypeName = "ExternalSkillManifest";
constexpr std::array<std::string_view, 5> kPermissionLevels = {"safe", "read_only", "workspace_write", "network",
                                                               "dangerous"};

/// Line and column (1-based) of the last non-blank byte: where the reader
/// stood when it found the document complete but wrong.
std::string end_position(std::string_view text) {
  size_t end = text.find_last_not_of(" \t\r\n");
  size_t line = 1;
  size_t column = 0;
  if (end != std::string_view::npos) {
    for (size_t i = 0; i <= end; ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

/// Parses `text`, noting the first top-level key that appears twice.
Result<json> parse_document(std::string_view text, std::string& duplicate) {
  jsonx::ReadDocument document = TRY(jsonx::read_document(text, jsonx::ErrorWording::Positioned));
  for (const auto& repeated : document.repeated) {
    if (repeated.depth != 1) continue;
    duplicate = repeated.key;
    break;
  }
  return std::move(document.value);
}

Result<std::optional<std::string>> optional_text(const json& value, std::string_view key) {
  if (value.is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(jsonx::expect_string(value, key)));
}

Result<ExternalSkillManifest> from_object(const json& object) {
  ExternalSkillManifest m;
  m.id = TRY(jsonx::require_string(object, "id"));
  m.name = TRY(jsonx::require_string(object, "name"));
  m.description = TRY(jsonx::require_string(object, "description"));
  m.version = TRY(jsonx::optional_string(object, "version"));
  m.handlerType = TRY(jsonx::require_string(object, "handlerType"));
  m.entry = TRY(jsonx::require_string(object, "entry"));
  m.runtime = TRY(jsonx::optional_string(object, "runtime"));
  m.permissionLevel = TRY(jsonx::require_string(object, "permissionLevel"));
  m.parametersSchema = *TRY(jsonx::require_field(object, "parametersSchema"));
  return m;
}

Result<ExternalSkillManifest> from_array(const json& values) {
  if (values.size() != 9) {
    return fail("invalid length " + std::to_string(values.size()) + ", expected struct " + std::string(kTypeName) +
                " with 9 elements");
  }
  ExternalSkillManifest m;
  m.id = TRY(jsonx::expect_string(values[0], "id"));
  m.name = TRY(jsonx::expect_string(values[1], "name"));
  m.description = TRY(jsonx::expect_string(values[2], "description"));
  m.version = TRY(optional_text(values[3], "version"));
  m.handlerType = TRY(jsonx::expect_string(values[4], "handlerType"));
  m.entry = TRY(jsonx::expect_string(values[5], "entry"));
  m.runtime = TRY(optional_text(values[6], "runtime"));
  m.permissionLevel = TRY(jsonx::expect_string(values[7], "permissionLevel"));
  m.parametersSchema = values[8];
  return m;
}

Result<ExternalSkillManifest> from_value(const json& value, const std::string& duplicate) {
  if (value.is_array()) return from_array(value);
  TRY(jsonx::require_object(value, kTypeName));
  if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
  return from_object(value);
}

bool is_permission_level(std::string_view level) {
  for (auto known : kPermissionLevels) {
    if (level == known) return true;
  }
  return false;
}

Error with_name(bool is_zh, std::string_view key, const std::string& name) {
  return fail(i18n::format_with_text(is_zh, key, "name", name));
}

}  // namespace

Result<ExternalSkillManifest> parse_skill_json(std::string_view text) {
  std::string duplicate;
  auto value = parse_document(text, duplicate);
  if (!value.ok()) return value.take_error();
  auto manifest = from_value(*value, duplicate);
  if (!manifest.ok()) return fail(manifest.error() + end_position(text));
  return manifest;
}

Result<ExternalSkillManifest> read_skill_json(const std::filesystem::path& path) {
  return parse_skill_json(TRY(files::read_utf8(path)));
}

bool is_identifier(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status validate_skill_json(const ExternalSkillManifest& m, const std::filesystem::path& skill_folder, bool is_zh) {
  for (auto [field, value] : {std::pair{"id", &m.id}, std::pair{"name", &m.name}}) {
    if (!is_identifier(*value)) {
      return fail(i18n::format_with_text(is_zh, "skills.manifest.identifierInvalid", "field", field));
    }
  }
  if (text::is_blank(m.description)) return with_name(is_zh, "skills.manifest.descriptionMissing", m.name);
  if (m.handlerType != "command") return with_name(is_zh, "skills.manifest.handlerUnsupported", m.name);
  if (!is_permission_level(m.permissionLevel)) return with_name(is_zh, "skills.manifest.permissionInvalid", m.name);
  if (m.runtime && *m.runtime != "node" && *m.runtime != "python") {
    return with_name(is_zh, "skills.manifest.runtimeUnsupported", m.name);
  }
  if (m.entry.starts_with('/') || m.entry.find("..") != std::string::npos) {
    return with_name(is_zh, "skills.manifest.entryRelative", m.name);
  }
  auto entry_path = skill_folder / m.entry;
  if (!files::is_regular_file(entry_path)) {
    std::string text = i18n::format_with_text(is_zh, "skills.manifest.entryMissing", "name", m.name);
    return fail(i18n::replace_placeholder(text, "{path}", paths::display(entry_path)));
  }
  if (!m.parametersSchema.is_object()) return with_name(is_zh, "skills.manifest.parametersSchemaInvalid", m.name);
  return {};
}

std::string schema_text(const json& schema) { return jsonx::dump(jsonx::sorted(schema)); }

}  // namespace skills::manifest
