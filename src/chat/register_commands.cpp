// The conversation-engine commands in the command table.
#include "chat/register_commands.h"

#include "app/app_handle.h"
#include "app/command.h"
#include "app/generation_registry.h"
#include "chat/regenerate.h"
#include "chat/send.h"
#include "chat/send_attachments.h"
#include "app/app_state.h"
#include "sessions/session_answer.h"

namespace chat {

namespace {

/// The send commands answer only the session's whole message list after the
/// run, read beside the shared connection.
Result<json> message_list(const app::Call& call, const Result<commands::GenerationRunResult>& run) {
  if (!run.ok()) return fail(run.error());
  return history::answer_session_messages(call.state->db_file, call.args.text("sessionId"));
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_handler("cancel_generation", [](const app::Call& call) -> Result<json> {
    TRY(cancel_generation(call.args.text("requestId")));
    return json(nullptr);
  });
  table.set_handler("send_message", [](const app::Call& call) -> Result<json> {
    return message_list(call, commands::send_user_message(call.app, call.args.text("sessionId"),
                                                          call.args.text("content"), call.args.text("requestId"),
                                                          *call.state));
  });
  table.set_handler("send_message_with_attachments", [](const app::Call& call) -> Result<json> {
    return message_list(call, commands::send_message_with_attachments(call.app, *call.state, call.args.text("sessionId"),
                                                                call.args.text("content"),
                                                                call.args.texts("attachmentIds"),
                                                                call.args.text("requestId")));
  });
  table.set_handler("regenerate_message", [](const app::Call& call) -> Result<json> {
    return message_list(call, commands::regenerate_message(call.app, *call.state, call.args.text("sessionId"),
                                                           call.args.text("requestId")));
  });
}

}  // namespace chat
