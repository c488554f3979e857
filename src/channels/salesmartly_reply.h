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

namespace channels::salesmartly {

/// Posts `text` as a nine-field form routed by the callback's own fields,
/// authorised by the credential "accessToken", within
/// kSalesmartlyRequestTimeLimit. Fails before any request when
/// a routing field is blank; afterwards with the transport error, a non-2xx
/// status, an unreadable answer or an answer whose `res` reports a failure.
Status send_reply(const http::Client& client, const json& credentials, const SalesmartlyMessage& message,
                  std::string_view text, bool zh);

/// The verdict on an answer body already known to be 2xx.
Status judge_response(std::string_view body, bool zh);

}  // namespace channels::salesmartly
