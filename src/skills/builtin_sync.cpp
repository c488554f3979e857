// The built-in step of the start-up job: gate check, then insert, refresh
// by name and first-time enable for every manifest.
#include "skills/builtin_sync.h"

#include <cstdio>

#include "app/app_config.h"
#include "db/settings_store.h"
#include "platform/sqlite.h"
#include "skills/builtin_manifests.h"
#include "skills/skill_json.h"

namespace skills {

namespace {

constexpr std::string_view kInsert =
    "INSERT OR IGNORE INTO skills (id, name, description, enabled, parameters_schema, handler_type, "
    "permission_level, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'builtin', ?6, 0, 0)";

// By name: whatever row holds a built-in's name becomes that built-in.
constexpr std::string_view kRefresh =
    "UPDATE skills SET description = ?2, parameters_schema = ?3, handler_type = 'builtin', permission_level = ?4, "
    "install_path = NULL, entry = NULL, runtime = NULL, version = NULL, instruction_content = NULL, "
    "metadata = NULL WHERE name = ?1";

// updated_at 0 means the user never toggled the row, so turning it on
// overrides no choice of theirs.
constexpr std::string_view kEnableUntouched =
    "UPDATE skills SET enabled = 1 WHERE id = ?1 AND handler_type = 'builtin' AND updated_at = 0";

Status write_manifest(const sqlite::Connection& connection, std::string_view text) {
  auto m = TRY(parse_builtin_manifest(text));
  const std::string schema = manifest::schema_text(m.parametersSchema);
  TRY(connection.execute(kInsert, m.id, m.name, m.description, m.enabled, schema, m.permissionLevel));
  TRY(connection.execute(kRefresh, m.name, m.description, schema, m.permissionLevel));
  if (m.enabled) TRY(connection.execute(kEnableUntouched, m.id));
  return {};
}

}  // namespace

std::string builtin_gate_value(std::string_view version, uint64_t manifest_hash) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(manifest_hash));
  return std::string(version) + ":" + hex;
}

Status sync_builtin_skills(const sqlite::Connection& connection, std::string_view version,
                           std::span<const std::string_view> manifests) {
  const std::string gate = builtin_gate_value(version, manifest_hash(manifests));
  if (settings::get_app_setting_or(connection, kBuiltinGateKey, "") == gate) return {};
  for (std::string_view text : manifests) TRY(write_manifest(connection, text));
  return settings::upsert_app_setting(connection, kBuiltinGateKey, gate);
}

Status sync_builtin_skills(const sqlite::Connection& connection) {
  return sync_builtin_skills(connection, app_config::load().version, builtin_manifests());
}

}  // namespace skills
