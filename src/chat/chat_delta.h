// The "chat_delta" event: one piece of a reply or one progress step of a
// request, as the page receives it.
#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

class Shell;

namespace chat {

inline constexpr const char* kChatDeltaEvent = "chat_delta";

/// Status and phase of the delta that ends a streamed reply, whatever the
/// interface language.
inline constexpr const char* kDoneStatus = "已完成";
inline constexpr const char* kDonePhase = "done";

struct ChatDelta {
  std::string request_id;
  std::string session_id;
  std::string delta;  // reply text to append; "" for steps and the final delta
  bool done = false;
  std::optional<std::string> error;
  std::optional<std::string> status;  // a step's label
  std::optional<std::string> skill_name;
  std::optional<std::string> phase;
  std::optional<std::string> detail;
  std::optional<bool> speakable;  // null differs from false: the sender did not say
};

/// Every key, in the page's order, absent values as null.
json chat_delta_to_json(const ChatDelta& delta);

/// Sends the delta to the page as "chat_delta", numbered and kept while its
/// reply runs (live_replies.h).
void emit_chat_delta(Shell& shell, const ChatDelta& delta);

/// A reply piece, a failure text or (done) the final delta, which carries the
/// fixed done status and phase. Skill name and detail are null.
void emit_delta(Shell& shell, const std::string& request_id, const std::string& session_id, std::string delta,
                bool done, std::optional<std::string> error, std::optional<bool> speakable);

}  // namespace chat
