// How one reply reaches a platform: the adapter named by a turn's delivery
// sends it with the channel's credentials and language as they are stored
// now. When it is sent, how often it is tried and what is recorded of it is
// the reply outbox's business (reply_outbox.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channels/turn_store.h"
#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace channels {
struct SendWatch;
}

namespace channels::runtime {

/// The text member `key` of a delivery target; empty when missing or not
/// text.
std::string target_text(const json& target, const char* key);

/// What the user reads in place of a reply that could not be made.
std::string apology_text(bool zh);

/// Whether the platform of `delivery` can tell a second request of one reply
/// from a new message (the request carries our key for it), so that a reply
/// whose request may already have arrived can be sent again without
/// reaching the user twice.
bool drops_repeats(const Delivery& delivery);

/// The platform's name in log lines ("feishu", "wechat work", ...).
std::string_view adapter_label(const Delivery& delivery);

/// Sends `reply`, or the apology when there is none, as `delivery` says.
/// "caller" sends nothing and succeeds: whoever waits for the outcome gets
/// it from the turn itself. Fails with the text of the channel's loading or
/// of the adapter's send, or for a delivery kind no adapter knows. `watch`
/// hears when the request that carries the text is about to leave and
/// learns how a failure leaves it (send_failure.h); a channel that is gone
/// or a kind no adapter knows refuses it.
Status send_reply_or_apology(AppState& state, const Delivery& delivery, const std::string& channel_id,
                             const std::optional<std::string>& reply, SendWatch* watch = nullptr);

}  // namespace channels::runtime
