// Where a turn's outcome goes: the adapter named by the turn's delivery sends
// the reply (or its apology) to the platform from inside the turn, so the
// conversation's next message waits until this one's reply is out and
// replies leave in the order their messages came.
#pragma once

#include <string>

#include "app/app_handle.h"
#include "channels/message_input.h"
#include "channels/turn_store.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels::runtime {

/// Sends `outcome` as `delivery` says ("caller": nothing to send). Never
/// fails toward the caller: a failed send is logged and, where a reply was
/// recorded, marked on its outbound row.
void deliver_outcome(const app::AppHandle& app, AppState& state, const Delivery& delivery,
                     const std::string& channel_id, const Result<ChannelProcessResult>& outcome);

/// The text member `key` of a delivery target; empty when missing or not
/// text.
std::string target_text(const json& target, const char* key);

/// For a message refused before anything was stored: queues the delivery of
/// `error` (the adapter's apology) in the conversation's line, behind the
/// replies still owed to it.
void queue_refusal(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation,
                   Delivery delivery, std::string error);

}  // namespace channels::runtime
