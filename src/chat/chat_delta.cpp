// The "chat_delta" payload and its emission.
#include "chat/chat_delta.h"

#include "chat/live_replies.h"
#include "platform/shell.h"

namespace chat {

namespace {
using jsonx::or_null;
}  // namespace

json chat_delta_to_json(const ChatDelta& delta) {
  json out = json::object();
  out["requestId"] = delta.request_id;
  out["sessionId"] = delta.session_id;
  out["delta"] = delta.delta;
  out["done"] = delta.done;
  out["error"] = or_null(delta.error);
  out["status"] = or_null(delta.status);
  out["skillName"] = or_null(delta.skill_name);
  out["phase"] = or_null(delta.phase);
  out["detail"] = or_null(delta.detail);
  out["speakable"] = or_null(delta.speakable);
  return out;
}

void emit_chat_delta(Shell& shell, const ChatDelta& delta) { shell.emit(kChatDeltaEvent, record_delta(delta)); }

void emit_delta(Shell& shell, const std::string& request_id, const std::string& session_id, std::string delta,
                bool done, std::optional<std::string> error, std::optional<bool> speakable) {
  ChatDelta out;
  out.request_id = request_id;
  out.session_id = session_id;
  out.delta = std::move(delta);
  out.done = done;
  out.error = std::move(error);
  if (done) {
    out.status = kDoneStatus;
    out.phase = kDonePhase;
  }
  out.speakable = speakable;
  emit_chat_delta(shell, out);
}

}  // namespace chat
