// Reading `skills` rows into records, the one listing query, and the JSON
// form every skill command answers with.
#include "app/skill_record.h"

#include <string>

#include "platform/sqlite.h"

namespace skills {

namespace {

const std::string& list_sql() {
  static const std::string sql =
      "SELECT " + std::string(kSkillColumns) + " FROM skills ORDER BY enabled DESC, name ASC";
  return sql;
}

const std::string& by_id_sql() {
  static const std::string sql = "SELECT " + std::string(kSkillColumns) + " FROM skills WHERE id = ?1";
  return sql;
}

}  // namespace

bool declares_network(const SkillRecord& skill) {
  return skill.permissionLevel == "network" || skill.permissionLevel == "dangerous";
}

Result<SkillRecord> map_skill_row(const sqlite::Statement& row) {
  SkillRecord skill;
  skill.id = TRY(row.checked_text(0));
  skill.name = TRY(row.checked_text(1));
  skill.description = TRY(row.checked_text(2));
  // Only an exact 1 is "on": a stray 2 or -1 must not switch a tool on.
  skill.enabled = TRY(row.checked_int(3)) == 1;
  skill.parametersSchema = TRY(row.checked_text(4));
  skill.handlerType = TRY(row.checked_text(5));
  skill.permissionLevel = TRY(row.checked_text(6));
  skill.installPath = TRY(row.checked_optional_text(7));
  skill.entry = TRY(row.checked_optional_text(8));
  skill.runtime = TRY(row.checked_optional_text(9));
  skill.version = TRY(row.checked_optional_text(10));
  skill.instructionContent = TRY(row.checked_optional_text(11));
  skill.metadata = TRY(row.checked_optional_text(12));
  skill.createdAt = TRY(row.checked_int(13));
  skill.updatedAt = TRY(row.checked_int(14));
  return skill;
}

json skill_to_json(const SkillRecord& skill) {
  json out = json::object();
  out["id"] = skill.id;
  out["name"] = skill.name;
  out["description"] = skill.description;
  out["enabled"] = skill.enabled;
  out["parametersSchema"] = skill.parametersSchema;
  out["handlerType"] = skill.handlerType;
  out["permissionLevel"] = skill.permissionLevel;
  out["installPath"] = jsonx::or_null(skill.installPath);
  out["entry"] = jsonx::or_null(skill.entry);
  out["runtime"] = jsonx::or_null(skill.runtime);
  out["version"] = jsonx::or_null(skill.version);
  out["instructionContent"] = jsonx::or_null(skill.instructionContent);
  out["metadata"] = jsonx::or_null(skill.metadata);
  out["createdAt"] = skill.createdAt;
  out["updatedAt"] = skill.updatedAt;
  return out;
}

json skills_to_json(const std::vector<SkillRecord>& skills) {
  json out = json::array();
  for (const SkillRecord& skill : skills) out.push_back(skill_to_json(skill));
  return out;
}

Result<std::vector<SkillRecord>> query_skills(const sqlite::Connection& connection) {
  auto statement = TRY(connection.prepare(list_sql()));
  std::vector<SkillRecord> skills;
  while (TRY(statement.step())) skills.push_back(TRY(map_skill_row(statement)));
  return skills;
}

Result<std::optional<SkillRecord>> find_skill(const sqlite::Connection& connection, std::string_view id) {
  auto statement = TRY(connection.prepare(by_id_sql()));
  TRY(statement.bind(1, id));
  if (!TRY(statement.step())) return std::optional<SkillRecord>{};
  return std::optional<SkillRecord>(TRY(map_skill_row(statement)));
}

}  // namespace skills
