// The agent commands of the page (list, create, update, delete, knowledge-base
// bindings, prompt generation) and the operations behind them. Each
// operation works on the caller's locked connection; the handlers take the
// lock of the shared connection around exactly that work.
#pragma once

#include <string_view>

#include "models/agent_input.h"
#include "models/agent_record.h"
#include "platform/result.h"

namespace app {
class CommandTable;
}

namespace agents {

/// Stores a new agent from checked input and answers it as stored.
Result<AgentRecord> create_agent(const sqlite::Connection& connection, const AgentInput& input);

/// Replaces an agent's fields (the id is used exactly as sent). Every input
/// check comes before the id is looked at; an unknown id then fails with
/// "agents.updateMissing".
Result<AgentRecord> update_agent(const sqlite::Connection& connection, std::string_view agent_id,
                                 const AgentInput& input);

/// Deletes an agent; the schema's foreign keys remove or detach what depends
/// on it. The last agent cannot be deleted ("agents.deleteNeedOne", checked
/// before the id); an unknown id fails with "agents.deleteMissing".
Status delete_agent(const sqlite::Connection& connection, std::string_view agent_id);

/// Installs the handlers of the agent commands and the readers of their
/// input objects.
void register_commands(app::CommandTable& table);

}  // namespace agents
