// The upserts of script and instruction skills and the folder scan that
// runs them for every package under the skills root.
#include "skills/external_sync.h"

#include <optional>
#include <string>
#include <system_error>

#include "i18n/catalogue.h"
#include "platform/clock.h"
#include "platform/dirs.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "skills/skill_files.h"
#include "skills/skill_json.h"
#include "skills/skill_md.h"
#include "skills/skills_root.h"

namespace skills {

namespace {

constexpr std::string_view kInsertCommand =
    "INSERT OR IGNORE INTO skills (id, name, description, enabled, parameters_schema, handler_type, "
    "permission_level, install_path, entry, runtime, version, instruction_content, metadata, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?13, ?4, ?5, ?6, ?7, ?8, ?9, ?10, NULL, NULL, ?11, ?12)";

// Matching on id AND name, and never a built-in, keeps a package from taking
// over a row that belongs to another skill. A folder found on disk (?12 = 1)
// that names a row registered for another folder is a different package
// under a borrowed name: the row keeps its state only for its own folder.
constexpr std::string_view kRefreshCommand =
    "UPDATE skills SET description = ?3, parameters_schema = ?4, handler_type = ?5, permission_level = ?6, "
    "install_path = ?7, entry = ?8, runtime = ?9, version = ?10, instruction_content = NULL, metadata = NULL, "
    "updated_at = ?11, enabled = CASE WHEN ?12 = 1 AND install_path IS NOT ?7 THEN 0 ELSE enabled END "
    "WHERE id = ?1 AND name = ?2 AND handler_type <> 'builtin'";

constexpr std::string_view kInsertInstruction =
    "INSERT OR IGNORE INTO skills (id, name, description, enabled, parameters_schema, handler_type, "
    "permission_level, install_path, entry, runtime, version, instruction_content, metadata, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?10, '{}', 'instruction', 'safe', ?4, 'SKILL.md', NULL, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kRefreshInstruction =
    "UPDATE skills SET description = ?3, parameters_schema = '{}', handler_type = 'instruction', "
    "permission_level = 'safe', install_path = ?4, entry = 'SKILL.md', runtime = NULL, version = ?5, "
    "instruction_content = ?6, metadata = ?7, updated_at = ?8, "
    "enabled = CASE WHEN ?9 = 1 AND install_path IS NOT ?4 THEN 0 ELSE enabled END "
    "WHERE id = ?1 AND name = ?2 AND handler_type <> 'builtin'";

// The enabled flag of a new row and whether it came without an install.
int64_t new_row_enabled(Arrival arrival) { return arrival == Arrival::Installed ? 1 : 0; }
int64_t found_on_disk(Arrival arrival) { return arrival == Arrival::FoundOnDisk ? 1 : 0; }

/// The stored metadata of an instruction skill: the manifest's own, else a
/// one-key object holding its homepage, else none.
std::optional<std::string> instruction_metadata(const manifest::InstructionSkillManifest& m) {
  if (m.metadata) return m.metadata;
  if (!m.homepage) return std::nullopt;
  sorted_json object = sorted_json::object();
  object["homepage"] = *m.homepage;
  return jsonx::dump(object);
}

/// Upserts one folder of the scan; nullopt when it holds no manifest.
std::optional<Status> sync_folder(const sqlite::Connection& connection, const std::filesystem::path& folder) {
  if (!files::is_directory(folder)) return std::nullopt;
  if (auto json_path = folder / "skill.json"; files::is_regular_file(json_path)) {
    return upsert_command_skill(connection, folder, json_path, Arrival::FoundOnDisk, true);
  }
  if (auto md_path = folder / "SKILL.md"; files::is_regular_file(md_path)) {
    return upsert_instruction_skill(connection, folder, md_path, Arrival::FoundOnDisk, true);
  }
  return std::nullopt;
}

}  // namespace

Status upsert_command_skill(const sqlite::Connection& connection, const std::filesystem::path& folder,
                            const std::filesystem::path& manifest_path, Arrival arrival, bool is_zh) {
  auto m = TRY(manifest::read_skill_json(manifest_path));
  TRY(manifest::validate_skill_json(m, folder, is_zh));
  const int64_t now = util::now_ms();
  const std::string schema = manifest::schema_text(m.parametersSchema);
  const std::string runtime = m.runtime.value_or("node");
  const std::string version = m.version.value_or("0.0.0");
  const std::string folder_text = paths::display(folder);
  TRY(connection.execute(kInsertCommand, m.id, m.name, m.description, schema, m.handlerType, m.permissionLevel,
                         folder_text, m.entry, runtime, version, now, now, new_row_enabled(arrival)));
  TRY(connection.execute(kRefreshCommand, m.id, m.name, m.description, schema, m.handlerType, m.permissionLevel,
                         folder_text, m.entry, runtime, version, now, found_on_disk(arrival)));
  return {};
}

Status upsert_instruction_skill(const sqlite::Connection& connection, const std::filesystem::path& folder,
                                const std::filesystem::path& manifest_path, Arrival arrival, bool is_zh) {
  auto m = TRY(manifest::parse_skill_md(manifest_path, folder / "_meta.json", is_zh));
  if (!manifest::is_identifier(m.id)) {
    return fail(i18n::format_with_text(is_zh, "skills.manifest.identifierInvalid", "field", "id"));
  }
  if (text::is_blank(m.description)) {
    return fail(i18n::format_with_text(is_zh, "skills.manifest.descriptionMissing", "name", m.name));
  }
  const int64_t now = util::now_ms();
  const std::string folder_text = paths::display(folder);
  const std::string version = m.version.value_or("0.0.0");
  const auto metadata = instruction_metadata(m);
  TRY(connection.execute(kInsertInstruction, m.id, m.name, m.description, folder_text, version,
                         m.instruction_content, metadata, now, now, new_row_enabled(arrival)));
  TRY(connection.execute(kRefreshInstruction, m.id, m.name, m.description, folder_text, version,
                         m.instruction_content, metadata, now, found_on_disk(arrival)));
  return {};
}

Result<int64_t> sync_external_skills(const sqlite::Connection& connection, const std::filesystem::path& data_dir) {
  const auto root = skills_root_dir(connection, data_dir);
  TRY(dirs::create_dir_all(root));
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return files::os_error(ec);
  int64_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto synced = sync_folder(connection, root / it->path().filename());
    if (synced && !synced->ok()) return synced->take_error();
    if (synced) ++count;
  }
  if (ec) return files::os_error(ec);
  return count;
}

}  // namespace skills
