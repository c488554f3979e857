// How a platform callback's message is taken in and what the platform is
// told. The message is stored (or found to need no reply) before the answer
// leaves, so a 200 always means it is kept; when it could not be kept the
// platform hears 500 or 503 and sends it again.
#pragma once

#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/message_input.h"
#include "channels/turn_store.h"

struct AppState;

namespace channels {

/// Takes `input` in with the pipeline's intake and answers: `success` when
/// it was queued, is a duplicate, was blocked by a rule (logged as
/// "<adapter> message skipped") or was refused (logged as "<adapter> message
/// handling failed", and the adapter's apology queued in its conversation's
/// line); 503 with the text while the channel's line is full; 500 with the
/// text when it could not be stored.
channel_server::EntryAnswer take_in_callback(const app::AppHandle& app, AppState& state, ChannelMessageInput input,
                                             const std::string& failure_label, runtime::Delivery delivery,
                                             std::string_view adapter, json success);

}  // namespace channels
