// The agent-memory commands in the command table.
#include "memories/register_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "memories/auto_save.h"
#include "memories/memory_store.h"

namespace memories {

// Binds two command names to the memory functions; the read handler locks the database for its
// query, while the save handler takes no lock because auto_save_memory_doc locks and releases the
// connection itself.
void register_commands(app::CommandTable& table) {
  table.set_handler("get_agent_memory", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    return json(workflow::context::load_agent_memory_doc(*db, call.args.text("agentId")));
  });
  table.set_handler("auto_save_session_memories", [](const app::Call& call) -> Result<json> {
    return json(TRY(auto_save_memory_doc(*call.state, call.args.text("sessionId"))));
  });
}

}  // namespace memories
