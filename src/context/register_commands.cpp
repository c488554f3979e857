// The context commands in the command table, and the paged history that opens
// a session with its summary and status. All read under the shared lock and
// look nothing up in `sessions`: an unknown id is an empty session.
#include "context/register_commands.h"

#include "app/app_state.h"
#include "app/command.h"
#include "context/message_paging.h"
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
  table.set_handler("list_messages_before", [](const app::Call& call) {
    return history::list_messages_before(*call.state, call.args.text("sessionId"), call.args.integer("beforeCreatedAt"),
                                         call.args.opt_uint("limit"));
  });
  table.set_handler("get_initial_session_payload", [](const app::Call& call) {
    return history::get_initial_session_payload(*call.state, call.args.text("sessionId"),
                                                [&call] { return call.still_wanted(); });
  });
}

}  // namespace context
