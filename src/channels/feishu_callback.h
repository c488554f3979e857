// The Feishu adapter's entry (POST /channels/feishu, from the platform in
// callback mode and from the long-connection worker) and the sending of a
// reply, which answers the message through the platform.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/channel_record.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels {
struct SendWatch;
}

namespace channels::feishu {

/// Verifies, decrypts and reads one callback body; answers the challenge,
/// ignores other events and non-text messages, and takes an accepted text
/// message in (stored and queued) before answering {"code":0,"msg":"success"};
/// 500 or 503 when it could not be kept (see take_in_callback).
channel_server::EntryAnswer handle_event_callback(const app::AppHandle& app, std::string_view body);

/// Replies `text` to the message `target` names ("messageId"), under the
/// de-duplication key of our reply to that message, so every try of it is
/// one message to the user. Fails with the credentials' or the request's
/// error text; `watch` as in send_failure.h.
Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch = nullptr);

}  // namespace channels::feishu
