// The WeCom adapter: the URL check (GET /channels/wechat-work), the message
// callback (POST), and the sending of a reply through the WeCom server
// interface.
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

namespace channels {
struct SendWatch;
}

namespace channels::wechat_work {

/// The decrypted echostr of a URL check, given the channel's credentials.
Result<std::string> verify_url(const json& credentials, std::string_view query, bool zh);

/// The text "success" once a text message has been taken in (stored and
/// queued; other message types are answered the same and dropped), the
/// first failure's text, or 500/503 when the message could not be kept.
channel_server::EntryAnswer handle_callback(const app::AppHandle& app, std::string_view query, std::string_view body);

/// Sends `text` to the user `target` names ("toUser"). The platform's send
/// takes no key of ours that would let it drop a repeat (its duplicate check
/// compares whole requests, and would also drop a second reply that happens
/// to read the same). Fails with the credentials' or the request's error text;
/// `watch` as in send_failure.h.
Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch = nullptr);

}  // namespace channels::wechat_work
