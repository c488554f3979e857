// The SaleSmartly adapter's entry (POST /channels/salesmartly/<secret>) and
// the sending of a reply to the visitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/channel_record.h"
#include "channels/message_input.h"
#include "channels/salesmartly_message.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels {
struct SendWatch;
}

namespace channels::salesmartly {

/// Checks the receiver secret of the path against the configured one (in
/// constant time), reads the one message of the body, and takes it in
/// (stored and queued) before answering {"code":0,"msg":"success"}; 500 or
/// 503 when it could not be kept (see take_in_callback).
channel_server::EntryAnswer handle_webhook(const app::AppHandle& app, const std::optional<std::string>& path_secret,
                                           std::string_view body);

/// The routing fields of a callback that a reply needs, as a delivery
/// target, and back.
json reply_target(const SalesmartlyMessage& message);
SalesmartlyMessage message_from_target(const json& target);

/// Sends `text` to the visitor `target` routes to. The send takes no key
/// that would let the platform drop a repeat. Fails with the credentials',
/// the routing fields' or the request's error text; `watch` as in
/// send_failure.h.
Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch = nullptr);

}  // namespace channels::salesmartly
