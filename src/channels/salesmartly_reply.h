// Sending one text to the SaleSmartly visitor of a callback through the
// custom-robot webhook endpoint, and judging the endpoint's answer.
#pragma once

#include <string_view>

#include "channels/salesmartly_message.h"
#include "platform/json.h"
#include "platform/result.h"

namespace http {
class Client;
}

namespace channels {
struct SendWatch;
}

namespace channels::salesmartly {

/// Posts `text` as a nine-field form routed by the callback's own fields,
/// authorised by the credential "accessToken", within
/// kSalesmartlyRequestTimeLimit. Fails before any request when
/// a routing field is blank; afterwards with the transport error, a non-2xx
/// status, an unreadable answer or an answer whose `res` reports a failure.
/// `watch`, when given, hears when the post is about to leave and learns how
/// a failure leaves the message (send_failure.h): a missing token, blank
/// routing, a 4xx or a `res` that reports a failure refuse it; no
/// connection, 408, 429 or 503 did not take it; a time-out, another 5xx or
/// an answer that cannot be read leave it open.
Status send_reply(const http::Client& client, const json& credentials, const SalesmartlyMessage& message,
                  std::string_view text, bool zh, SendWatch* watch = nullptr);

/// The verdict on an answer body already known to be 2xx; `watch` as above.
Status judge_response(std::string_view body, bool zh, SendWatch* watch = nullptr);

}  // namespace channels::salesmartly
