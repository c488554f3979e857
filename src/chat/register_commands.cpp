// The conversation-engine commands in the command table.
#include "chat/register_commands.h"

#include "app/app_handle.h"
#include "app/command.h"
#include "app/generation_registry.h"
#include "chat/live_replies.h"
#include "chat/regenerate.h"
#include "chat/send.h"
#include "chat/send_attachments.h"
#include "app/app_state.h"
#include "sessions/session_answer.h"

namespace chat {

namespace {

/// The send commands answer what their run changed in the conversation:
/// the messages they stored (the question only when `stored_question`: a
/// regeneration answers a question stored before) and the reply replaced.
Result<json> turn_answer(const app::Call& call, const Result<commands::GenerationRunResult>& run,
                         bool stored_question) {
  if (!run.ok()) return fail(run.error());
  history::TurnChange change;
  if (stored_question) change.stored.push_back(run->question_id);
  change.stored.push_back(run->reply_message.id);
  change.replaced = run->replaced;
  return history::answer_turn(*call.state, call.args.text("sessionId"), change);
}

}  // namespace

void register_commands(app::CommandTable& table) {
  table.set_handler("cancel_generation", [](const app::Call& call) -> Result<json> {
    TRY(cancel_generation(call.args.text("requestId")));
    return json(nullptr);
  });
  table.set_handler("list_live_replies", [](const app::Call& call) -> Result<json> {
    const auto one = call.args.opt_text("requestId");
    return one ? live_reply_events(*one) : live_replies_snapshot();
  });
  table.set_handler("send_message", [](const app::Call& call) -> Result<json> {
    const LiveReplyScope live(call.shell, call.args.text("requestId"), call.args.text("sessionId"), "send");
    return turn_answer(call,
                       commands::send_user_message(call.app, call.args.text("sessionId"), call.args.text("content"),
                                                   call.args.text("requestId"), *call.state),
                       true);
  });
  table.set_handler("send_message_with_attachments", [](const app::Call& call) -> Result<json> {
    const LiveReplyScope live(call.shell, call.args.text("requestId"), call.args.text("sessionId"), "send");
    return turn_answer(call,
                       commands::send_message_with_attachments(call.app, *call.state, call.args.text("sessionId"),
                                                               call.args.text("content"),
                                                               call.args.texts("attachmentIds"),
                                                               call.args.text("requestId")),
                       true);
  });
  table.set_handler("regenerate_message", [](const app::Call& call) -> Result<json> {
    const LiveReplyScope live(call.shell, call.args.text("requestId"), call.args.text("sessionId"), "regenerate");
    return turn_answer(call,
                       commands::regenerate_message(call.app, *call.state, call.args.text("sessionId"),
                                                    call.args.text("requestId")),
                       false);
  });
}

}  // namespace chat
