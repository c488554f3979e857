// Reading, listing, checking and writing agent rows.
#include "models/agent_record.h"

#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "db/seeds.h"
#include "platform/sqlite.h"

namespace agents {

namespace {

// Reads agent rows and turns them into records and JSON. The three queries select the same eight
// columns in the same order because map_agent_row reads them by position, so a column added or
// moved in one must change in the others and in the mapper. Only the listing swaps unedited
// default texts for those of the interface language; loading by id or by session gives the texts
// as stored.
constexpr const char* kSelectById =
    "SELECT id, name, description, system_prompt, default_model, capabilities_json, created_at, updated_at "
    "FROM agents WHERE id = ?1";

// The inner join yields no row for an unknown session and also for a session without a matching
// agent, so both end in the same error.
constexpr const char* kSelectBySession =
    "SELECT agents.id, agents.name, agents.description, agents.system_prompt, agents.default_model, "
    "agents.capabilities_json, agents.created_at, agents.updated_at FROM sessions JOIN agents ON agents.id = "
    "sessions.agent_id WHERE sessions.id = ?1";

constexpr const char* kSelectAll =
    "SELECT id, name, description, system_prompt, default_model, capabilities_json, created_at, updated_at "
    "FROM agents ORDER BY updated_at DESC";

Result<AgentRecord> load_one(const sqlite::Connection& connection, const char* sql, std::string_view key) {
  auto row = TRY(connection.query_row(sql, map_agent_row, key));
  return row;
}

// An exact comparison: one changed character or added space in any of the three texts makes the
// row count as edited.
bool same_texts(const AgentRecord& record, std::string_view name, std::string_view description,
                std::string_view system_prompt) {
  return record.name == name && record.description == description && record.system_prompt == system_prompt;
}

/// A row that still carries all three seed texts of one language is a default
/// agent the user has not edited: it follows the interface language.
void show_in_language(AgentRecord& record, bool is_zh) {
  for (const auto& agent : db::seeds::default_agent_templates()) {
    const bool matches = same_texts(record, agent.name_zh, agent.description_zh, agent.system_prompt_zh) ||
                         same_texts(record, agent.name_en, agent.description_en, agent.system_prompt_en);
    if (!matches) continue;
    record.name = is_zh ? agent.name_zh : agent.name_en;
    record.description = is_zh ? agent.description_zh : agent.description_en;
    record.system_prompt = is_zh ? agent.system_prompt_zh : agent.system_prompt_en;
    return;
  }
}

}  // namespace

Result<AgentRecord> map_agent_row(const sqlite::Statement& row) {
  AgentRecord record;
  record.id = TRY(row.checked_text(0));
  record.name = TRY(row.checked_text(1));
  record.description = TRY(row.checked_text(2));
  record.system_prompt = TRY(row.checked_text(3));
  record.default_model = TRY(row.checked_text(4));
  record.capabilities_json = TRY(row.checked_text(5));
  record.created_at = TRY(row.checked_int(6));
  record.updated_at = TRY(row.checked_int(7));
  return record;
}

Result<AgentRecord> load_agent(const sqlite::Connection& connection, std::string_view id) {
  return load_one(connection, kSelectById, id);
}

Result<std::vector<AgentRecord>> list_agents(const sqlite::Connection& connection) {
  // This TRY covers the query as a whole. Each row carries its own result, so a row that failed to
  // map is caught in the loop below.
  auto rows = TRY(connection.query_all(kSelectAll, map_agent_row));
  // Read once before the loop, so one listing cannot mix languages.
  const bool is_zh = i18n::ui_language_is_zh(connection);
  std::vector<AgentRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) {
    if (!row.ok()) return row.take_error();
    records.push_back(row.take_value());
    show_in_language(records.back(), is_zh);
  }
  return records;
}

Status check_default_model(const sqlite::Connection& connection, std::string_view value, bool is_zh) {
  // Empty names no provider and stands for the active one, so it must pass before the lookup by
  // id.
  if (value.empty()) return {};
  // EXISTS answers 0 or 1 even when nothing matches, so an unknown id is not a query error and TRY
  // leaves only on a database failure.
  int64_t exists = TRY(connection.query_int("SELECT EXISTS(SELECT 1 FROM model_providers WHERE id = ?1)", value));
  if (exists == 1) return {};
  return fail(std::string(i18n::lookup(is_zh, "agents.invalidProvider")));
}

// The capabilities go out as a string holding JSON, not as a nested object, so the receiver has to
// parse them itself.
json serialize_agent(const AgentRecord& record) {
  return json{
      {"id", record.id},
      {"name", record.name},
      {"description", record.description},
      {"systemPrompt", record.system_prompt},
      {"defaultModel", record.default_model},
      {"capabilitiesJson", record.capabilities_json},
      {"createdAt", record.created_at},
      {"updatedAt", record.updated_at},
  };
}

json serialize_agents(const std::vector<AgentRecord>& records) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  json array = json::array();
  for (const auto& record : records) array.push_back(serialize_agent(record));
  return array;
}

}  // namespace agents

namespace models::agent {

Result<AgentRecord> load_session_agent(const sqlite::Connection& connection, std::string_view session_id) {
  // load_one and the query sit in an unnamed namespace, so this function can reach them only from
  // within this file.
  return agents::load_one(connection, agents::kSelectBySession, session_id);
}

}  // namespace models::agent
