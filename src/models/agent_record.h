// Agent rows as read from `agents` and sent to the page: loading by id or by
// session, the listing with default agents shown in the interface language,
// the default-model check, and the JSON writer.
//
// Every function works on the connection the caller passes and holds (the
// shared one under its lock, or a task's own); none locks, opens or closes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

namespace agents {

struct AgentRecord {
  std::string id;
  std::string name;
  std::string description;
  std::string system_prompt;
  std::string default_model;
  std::string capabilities_json;  // exactly as stored
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

/// Reads the eight columns id, name, description, system_prompt,
/// default_model, capabilities_json, created_at, updated_at (in that order).
/// Fails when a text column holds no text or a time column no integer.
Result<AgentRecord> map_agent_row(const sqlite::Statement& row);

/// The row with this id; no row gives "Query returned no rows".
Result<AgentRecord> load_agent(const sqlite::Connection& connection, std::string_view id);

/// Every agent, most recently changed first. Rows that still carry one
/// language's default-agent texts are shown with the texts of the current
/// interface language; nothing is written back. Fails whole on any bad row.
Result<std::vector<AgentRecord>> list_agents(const sqlite::Connection& connection);

/// Empty passes; otherwise the value must be the id of a stored provider
/// ("agents.invalidProvider" in the given language). A failed query gives its
/// database error text.
Status check_default_model(const sqlite::Connection& connection, std::string_view value, bool is_zh);

/// {"id","name","description","systemPrompt","defaultModel","capabilitiesJson","createdAt","updatedAt"}.
json serialize_agent(const AgentRecord& record);
json serialize_agents(const std::vector<AgentRecord>& records);

}  // namespace agents

namespace models::agent {

using AgentRecord = agents::AgentRecord;

/// The agent of a session; an unknown session gives "Query returned no rows".
Result<AgentRecord> load_session_agent(const sqlite::Connection& connection, std::string_view session_id);

}  // namespace models::agent
