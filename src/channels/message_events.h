// "channel_message_event": how the page follows channel traffic live, the
// text preview it carries, and the one way a recorded channel message
// changes its status after the pipeline is done with it (a failed send, or a
// reply waiting for its next try).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/channel_record.h"
#include "platform/result.h"

namespace channels::runtime {

inline constexpr std::string_view kChannelMessageEvent = "channel_message_event";
inline constexpr size_t kPreviewChars = 120;

/// The text whole when it has at most `limit` characters, else its first
/// `limit` characters and "...". Nothing is trimmed.
std::string preview_text(std::string_view text, size_t limit);

struct MessageEvent {
  std::optional<std::string> session_id;
  std::optional<std::string> inbound_message_id;
  std::optional<std::string> outbound_message_id;
  std::string external_conversation_id;
  std::string direction;
  std::string status;
  std::string content;
  std::optional<std::string> error;
};

/// Emits the event for `channel`; never fails toward the caller.
void emit_message_event(const app::AppHandle& app, const Channel& channel, const MessageEvent& event);

/// Marks the channel message failed ("error" with `error_text`) and then
/// announces the row as it now stands. Fails with the poisoned-lock text,
/// the database's text, or "channels.messageUpdateMissing" for an unknown
/// id (then nothing is emitted). Once the update stands it succeeds; a
/// reload that fails is only logged.
Status update_message_status(const app::AppHandle& app, const std::string& channel_message_id,
                             const std::string& error_text);

/// As update_message_status with any `status`: an outbound reply waiting for
/// its next try reads "pending", and "success" again once it is sent.
Status set_message_status(const app::AppHandle& app, const std::string& channel_message_id, const std::string& status,
                          const std::string& error_text);

}  // namespace channels::runtime
