// The context commands in the command table. Both read under the shared
// lock and look nothing up in `sessions`: an unknown id is an empty session.
#include "context/register_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "context/status.h"
#include "context/summary.h"

namespace context {

void register_commands(app::CommandTable& table) {
  table.set_handler("get_session_context_summary", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    auto summary = TRY(summary::load_session_summary(*db, call.args.text("sessionId")));
    return serialize_summary(summary);
  });
  table.set_handler("get_session_context_status", [](const app::Call& call) -> Result<json> {
    auto db = TRY(call.state->db.lock());
    auto status = TRY(compute_context_status(*db, call.args.text("sessionId")));
    return serialize_status(status);
  });
}

}  // namespace context
