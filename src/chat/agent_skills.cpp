// Reading the skills of one turn.
#include "chat/agent_skills.h"

#include <algorithm>
#include <set>

#include "chat/routing.h"
#include "knowledge/source_links.h"
#include "logs/log.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace chat::generation::request {

namespace {

using skills::SkillRecord;

Result<std::vector<SkillRecord>> collect(Result<std::vector<Result<SkillRecord>>> rows) {
  auto mapped = TRY(std::move(rows));
  std::vector<SkillRecord> skills;
  for (auto& row : mapped) skills.push_back(TRY(std::move(row)));
  return skills;
}

Result<std::vector<SkillRecord>> query_skills(const sqlite::Connection& connection, std::string_view where) {
  const std::string sql = "SELECT " + std::string(skills::kSkillColumns) + " FROM skills " + std::string(where);
  return collect(connection.query_all(sql, skills::map_skill_row));
}

std::vector<SkillRecord> or_empty(Result<std::vector<SkillRecord>> read, const char* log_prefix) {
  if (read.ok()) return read.take_value();
  logs::error("chat", std::string(log_prefix) + read.error());
  return {};
}

/// The trimmed "skillId" of an MCP knowledge source's configuration.
std::optional<std::string> bound_skill_id(const knowledge::KnowledgeSource& source) {
  if (!source.enabled || source.source_type != "mcp" || source.retrieval_mode == "disabled") return std::nullopt;
  auto config = jsonx::parse(source.config_json);
  if (!config.ok() || !config->is_object()) return std::nullopt;
  auto id = jsonx::get_string(config.value(), "skillId");
  if (!id || text::is_blank(*id)) return std::nullopt;
  return text::trim(*id);
}

Result<std::vector<SkillRecord>> bound_knowledge_skills(const sqlite::Connection& connection,
                                                        const std::string& agent_id) {
  std::set<std::string> ids;  // byte order, no duplicates
  for (const auto& source : TRY(knowledge::list_agent_sources(connection, agent_id))) {
    if (auto id = bound_skill_id(source)) ids.insert(*id);
  }
  const std::string sql = "SELECT " + std::string(skills::kSkillColumns) +
                          " FROM skills WHERE id = ?1 AND handler_type = 'mcp' AND enabled = 1";
  std::vector<SkillRecord> skills;
  for (const auto& id : ids) {
    auto row = TRY(connection.query_optional(sql, skills::map_skill_row, id));
    if (row) skills.push_back(TRY(std::move(*row)));
  }
  return skills;
}

std::optional<std::string> workspace_dir(const sqlite::Connection& connection, const std::string& session_id) {
  auto row = connection.query_row(
      "SELECT workspace_dir FROM sessions WHERE id = ?1",
      [](const sqlite::Statement& s) { return s.column_optional_text(0); }, session_id);
  if (row.ok()) return row.take_value();
  logs::error("chat", "generate_reply: workspace lookup failed: " + row.error());
  return std::nullopt;
}

}  // namespace

AgentCapabilities turn_capabilities(AgentCapabilities agent, TurnOrigin origin) {
  if (origin == TurnOrigin::Local) return agent;
  agent.shell = false;
  agent.workspaceWrite = false;
  agent.dangerousSkills = false;
  agent.browser = false;
  return agent;
}

AgentSkills load_agent_skills(const sqlite::Connection& connection, const std::string& session_id,
                              const std::string& agent_id, const AgentCapabilities& agent_capabilities,
                              TurnOrigin origin) {
  const AgentCapabilities capabilities = turn_capabilities(agent_capabilities, origin);
  AgentSkills skills;
  skills.callable = or_empty(query_skills(connection,
                                          "WHERE enabled = 1 AND handler_type IN ('builtin', 'command', 'mcp') "
                                          "AND permission_level IN ('safe', 'read_only', 'workspace_write', "
                                          "'network', 'dangerous') ORDER BY name ASC"),
                             "generate_reply: list skills failed: ");
  skills.instruction = or_empty(query_skills(connection,
                                             "WHERE enabled = 1 AND handler_type = 'instruction' "
                                             "AND instruction_content IS NOT NULL ORDER BY name ASC"),
                                "generate_reply: list instruction skills failed: ");
  skills.workspace_dir = workspace_dir(connection, session_id);
  skills.bound_knowledge = or_empty(bound_knowledge_skills(connection, agent_id),
                                    "generate_reply: list bound MCP knowledge skills failed: ");

  skills.callable = filter_skills_by_capabilities(skills.callable, capabilities);
  if (origin != TurnOrigin::Local) {
    // A stranger's message must not reach the network through a package's
    // program, whatever the agent allows its own user.
    std::erase_if(skills.callable, [](const SkillRecord& skill) {
      return skill.handlerType == "command" && skills::declares_network(skill);
    });
  }
  skills.instruction = filter_skills_by_capabilities(skills.instruction, capabilities);
  skills.bound_knowledge = filter_skills_by_capabilities(skills.bound_knowledge, capabilities);
  if (!capabilities.workspaceWrite && !capabilities.dangerousSkills) skills.workspace_dir.reset();
  return skills;
}

}  // namespace chat::generation::request
