// The session and message-history commands in the command table.
#include "sessions/register_commands.h"

#include "app/app_handle.h"
#include "app/command.h"
#include "sessions/attachment_commands.h"
#include "sessions/attachments.h"
#include "sessions/composer_drafts.h"
#include "sessions/history.h"
#include "sessions/session_commands.h"

namespace sessions {

void register_commands(app::CommandTable& table) {
  table.set_handler("list_sessions", [](const app::Call& call) { return list_sessions(*call.state); });
  table.set_handler("create_session", [](const app::Call& call) {
    return create_session(*call.state, call.args.text("agentId"), call.args.opt_text("title"),
                          call.args.opt_text("workspaceDir"));
  });
  table.set_handler("rename_session", [](const app::Call& call) {
    return rename_session(*call.state, call.args.text("sessionId"), call.args.text("title"));
  });
  table.set_handler("save_composer_draft", [](const app::Call& call) {
    return save_composer_draft_command(call.app.state(), call.args.text("sessionId"), call.args.text("content"));
  });
  table.set_handler("get_composer_draft", [](const app::Call& call) {
    return get_composer_draft_command(*call.state, call.args.text("sessionId"));
  });
  table.set_handler("delete_session",
                    [](const app::Call& call) { return delete_session(*call.state, call.args.text("sessionId")); });
  table.set_handler("update_session_workspace_dir", [](const app::Call& call) {
    return update_session_workspace_dir(*call.state, call.args.text("sessionId"), call.args.opt_text("workspaceDir"));
  });
  table.set_handler("open_session_workspace_dir", [](const app::Call& call) {
    return open_session_workspace_dir(*call.state, call.args.text("sessionId"));
  });
  table.set_handler("select_workspace_directory",
                    [](const app::Call& call) { return select_workspace_directory(call.shell); });
  table.set_handler("list_messages", [](const app::Call& call) {
    return history::list_messages(*call.state, call.args.text("sessionId"));
  });
  table.set_handler("delete_message_attachment", [](const app::Call& call) {
    return attachments::delete_message_attachment(*call.state, call.args.text("attachmentId"));
  });
  table.set_handler("select_message_attachments", [](const app::Call& call) {
    return attachments::select_message_attachments(*call.state, call.shell, call.args.text("sessionId"));
  });
  table.set_handler("save_channel_message_attachment", [](const app::Call& call) {
    return attachments::save_channel_message_attachment(*call.state, call.shell, call.args.text("attachmentId"));
  });
}

}  // namespace sessions
