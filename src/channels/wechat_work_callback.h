// The WeCom adapter: the URL check (GET /channels/wechat-work), the message
// callback (POST), and the delivery of a turn's outcome, which sends the
// reply through the WeCom server interface.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/channel_record.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels::wechat_work {

/// The decrypted echostr of a URL check, given the channel's credentials.
Result<std::string> verify_url(const json& credentials, std::string_view query, bool zh);

/// The text "success" once a text message has been taken in (stored and
/// queued; other message types are answered the same and dropped), the
/// first failure's text, or 500/503 when the message could not be kept.
channel_server::EntryAnswer handle_callback(const app::AppHandle& app, std::string_view query, std::string_view body);

/// Sends the reply of a successful turn to the user `target` names
/// ("toUser"), or the apology for a failed one or a refused message. A
/// failed send is logged and marked on the outbound row.
void deliver_outcome(const app::AppHandle& app, AppState& state, const Channel& channel, bool zh, const json& target,
                     const Result<ChannelProcessResult>& outcome);

}  // namespace channels::wechat_work
