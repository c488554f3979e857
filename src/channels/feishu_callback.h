// The Feishu adapter's entry (POST /channels/feishu, from the platform in
// callback mode and from the long-connection worker) and the delivery of a
// turn's outcome, which replies to the message through the platform.
#pragma once

#include <string_view>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/channel_record.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels::feishu {

/// Verifies, decrypts and reads one callback body; answers the challenge,
/// ignores other events and non-text messages, and takes an accepted text
/// message in (stored and queued) before answering {"code":0,"msg":"success"};
/// 500 or 503 when it could not be kept (see take_in_callback).
channel_server::EntryAnswer handle_event_callback(const app::AppHandle& app, std::string_view body);

/// Replies to the message `target` names ("messageId"): the reply of a
/// successful turn, the apology for a failed one or a refused message. A
/// failed send is logged and marked on the outbound row.
void deliver_outcome(const app::AppHandle& app, AppState& state, const Channel& channel, bool zh, const json& target,
                     const Result<ChannelProcessResult>& outcome);

}  // namespace channels::feishu
