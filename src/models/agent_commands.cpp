// Agent commands: the operations on the locked connection and their handlers.
#include "models/agent_commands.h"

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "knowledge/agent_bindings.h"
#include "models/agent_knowledge_bases.h"
#include "models/agent_prompt.h"
#include "platform/clock.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace agents {

namespace {

// Implements creating, updating and deleting agents and connects these and related agent commands
// to the command table. A handler reads its arguments, locks the database, runs the operation and,
// where there is a result to convert, releases the lock before turning it into JSON. The
// operations defined here take a connection and do no locking, so their caller must already hold
// it. Create and update both pass through check_agent_input and answer with the row read back from
// the table.
Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

/// What an existing agent holds as default model, so that sending it back
/// unchanged is not refused. A failed read counts as no agent: the regular
/// check then decides.
std::optional<std::string> stored_default_model(const sqlite::Connection& connection, std::string_view agent_id) {
  auto stored = connection.query_optional("SELECT default_model FROM agents WHERE id = ?1",
                                          [](const sqlite::Statement& row) { return row.column_text(0); }, agent_id);
  if (!stored.ok()) return std::nullopt;
  return *stored;
}

json ids_to_json(const std::vector<std::string>& ids) {
  // Starting from an explicit array keeps an empty list an empty array instead of null.
  json array = json::array();
  for (const auto& id : ids) array.push_back(id);
  return array;
}

// ---- handlers ----------------------------------------------------------------

Result<json> handle_list_agents(const app::Call& call) {
  auto db = TRY(call.state->db.lock());
  auto records = TRY(list_agents(*db));
  // The records are already in memory, so other commands need not wait for the serialising.
  db.release();
  return serialize_agents(records);
}

Result<json> handle_create_agent(const app::Call& call) {
  // Read before the lock is taken, so malformed input is refused without holding up the database.
  auto input = TRY(read_agent_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  auto record = TRY(create_agent(*db, input));
  db.release();
  return serialize_agent(record);
}

Result<json> handle_update_agent(const app::Call& call) {
  const std::string& agent_id = call.args.text("agentId");
  auto input = TRY(read_agent_input(call.args.input("input")));
  auto db = TRY(call.state->db.lock());
  auto record = TRY(update_agent(*db, agent_id, input));
  db.release();
  return serialize_agent(record);
}

Result<json> handle_delete_agent(const app::Call& call) {
  const std::string& agent_id = call.args.text("agentId");
  auto db = TRY(call.state->db.lock());
  TRY(delete_agent(*db, agent_id));
  // There is nothing to convert, so the lock simply ends with the scope of db.
  return json(nullptr);
}

Result<json> handle_list_knowledge_base_ids(const app::Call& call) {
  const std::string& agent_id = call.args.text("agentId");
  auto db = TRY(call.state->db.lock());
  auto ids = TRY(knowledge::agent_knowledge_base_ids(*db, agent_id));
  db.release();
  return ids_to_json(ids);
}

Result<json> handle_save_knowledge_base_ids(const app::Call& call) {
  const std::string& agent_id = call.args.text("agentId");
  const auto& requested = call.args.texts("knowledgeBaseIds");
  auto db = TRY(call.state->db.lock());
  const bool is_zh = i18n::ui_language_is_zh(*db);
  // The answer is built from the ids the save returns, not from the requested list.
  auto ids = TRY(save_knowledge_base_ids(*db, agent_id, requested, is_zh));
  db.release();
  return ids_to_json(ids);
}

// Adapts a reader that yields a value to one that yields only a status: the value is dropped and
// the error kept. A handler that needs the value therefore reads the input again. The lambda holds
// its own copy of the reader, so it can outlive this call.
template <class Reader>
app::InputReader as_input_reader(Reader reader) {
  return [reader](const json& value) -> Status {
    auto read = reader(value);
    if (!read.ok()) return read.take_error();
    return {};
  };
}

}  // namespace

Result<AgentRecord> create_agent(const sqlite::Connection& connection, const AgentInput& input) {
  const bool is_zh = i18n::ui_language_is_zh(connection);
  // The statement below binds the fields of `checked`, not those of `input`, so whatever the check
  // settled on is what gets stored.
  auto checked = TRY(check_agent_input(connection, input, is_zh));
  const int64_t now = util::now_ms();
  const std::string id = ids::new_prefixed_id("agent");
  TRY(connection.execute(
      "INSERT INTO agents (id, name, description, system_prompt, default_model, capabilities_json, created_at, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, checked.name, checked.description, checked.system_prompt, checked.default_model, checked.capabilities_json,
      now, now));
  return load_agent(connection, id);
}

Result<AgentRecord> update_agent(const sqlite::Connection& connection, std::string_view agent_id,
                                 const AgentInput& input) {
  const bool is_zh = i18n::ui_language_is_zh(connection);
  auto checked = TRY(check_agent_input(connection, input, is_zh, stored_default_model(connection, agent_id)));
  const int64_t now = util::now_ms();
  int64_t changed = TRY(connection.execute(
      "UPDATE agents SET name = ?2, description = ?3, system_prompt = ?4, default_model = ?5, capabilities_json = "
      "?6, updated_at = ?7 WHERE id = ?1",
      agent_id, checked.name, checked.description, checked.system_prompt, checked.default_model,
      checked.capabilities_json, now));
  // An unknown id is no SQL error; the UPDATE just matches no row. SQLite counts matched rows even
  // when their values stay the same, so saving an unchanged agent is not mistaken for a missing
  // one.
  if (changed == 0) return catalogue_error(is_zh, "agents.updateMissing");
  return load_agent(connection, agent_id);
}

Status delete_agent(const sqlite::Connection& connection, std::string_view agent_id) {
  const bool is_zh = i18n::ui_language_is_zh(connection);
  // Keeps at least one agent in the table: with two, one may go; with one, the deletion is
  // refused. This comes before the id is looked at, so an unknown id with a single agent left
  // gives the need-one error and not the missing one. Count and delete are separate statements, so
  // the caller's lock has to cover both.
  int64_t count = TRY(connection.query_int("SELECT COUNT(*) FROM agents"));
  if (count < 2) return catalogue_error(is_zh, "agents.deleteNeedOne");
  int64_t deleted = TRY(connection.execute("DELETE FROM agents WHERE id = ?1", agent_id));
  if (deleted == 0) return catalogue_error(is_zh, "agents.deleteMissing");
  return {};
}

// Input readers are registered under the name of an input type, handlers under the name of a
// command. Prompt generation belongs to agent_prompt and is only hooked in here.
void register_commands(app::CommandTable& table) {
  table.set_input_reader("AgentInput", as_input_reader(read_agent_input));
  table.set_input_reader("AgentPromptInput", as_input_reader(agent_prompt::read_agent_prompt_input));
  table.set_handler("list_agents", handle_list_agents);
  table.set_handler("create_agent", handle_create_agent);
  table.set_handler("update_agent", handle_update_agent);
  table.set_handler("delete_agent", handle_delete_agent);
  table.set_handler("list_agent_knowledge_base_ids", handle_list_knowledge_base_ids);
  table.set_handler("save_agent_knowledge_base_ids", handle_save_knowledge_base_ids);
  table.set_handler("generate_agent_system_prompt", agent_prompt::handle_generate);
}

}  // namespace agents
