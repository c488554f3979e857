// The Feishu open-platform requests: the tenant access token (fetched anew
// for every use, never cached), the reply to a message, and the contact
// lookup of a user.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace http {
class Client;
}

namespace channels {
struct SendWatch;
}

namespace channels::feishu {

/// Posts the credentials "appId" and "appSecret" to the token path. The
/// answer's HTTP status is not examined; its body must carry "code" 0 and a
/// non-empty token, else "Failed to get Feishu tenant_access_token: <msg>".
/// A non-zero `time_limit` bounds the whole exchange (the transport's
/// time-out text is the failure); zero takes kFeishuRequestTimeLimit.
Result<std::string> fetch_tenant_access_token(const http::Client& client, const json& credentials, bool zh,
                                              std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

/// Replies `text` to the message `message_id` as a text message, each of its
/// two requests within kFeishuRequestTimeLimit. A non-empty `dedup_key` goes
/// with the reply as its "uuid": the platform answers a second request with
/// the same key (within an hour) without sending the message again, so a
/// reply whose first request may have arrived can be sent again safely.
/// Fails with the token's error, the transport error, or "Feishu reply API
/// returned HTTP <status>" for a non-2xx answer (the body is not read for
/// the verdict). `watch`, when given, hears when the reply request is about
/// to leave and learns how a failure leaves the reply (send_failure.h): a
/// missing or rejected credential or a 4xx answer refuses it; a rate limit,
/// a busy platform or a failed token request did not take it; a time-out
/// or a 5xx leaves it open.
Status send_reply(const http::Client& client, const json& credentials, std::string_view message_id,
                  std::string_view text, bool zh, std::string_view dedup_key = {}, SendWatch* watch = nullptr);

/// The de-duplication key of our reply to the message `message_id`: every
/// try of that reply (and of the apology in its place) carries the same
/// one. 32 lower-case hexadecimal digits (the platform takes at most 50
/// characters).
std::string reply_dedup_key(std::string_view message_id);

/// The user object of the contact interface for `user_id` of `id_type`. A
/// non-zero `time_limit` bounds both requests together (token and user).
Result<json> fetch_user_info(const http::Client& client, const json& credentials, std::string_view user_id,
                             std::string_view id_type, bool zh,
                             std::chrono::milliseconds time_limit = std::chrono::milliseconds(0));

}  // namespace channels::feishu
