// The WeCom server requests (access token, text message to a user) and the
// reading of a decrypted callback message.
#pragma once

#include <optional>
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

namespace channels::wechat_work {

/// The access token for the credentials "corpId" and "secret"; never cached.
/// Each request of this file takes at most kWecomRequestTimeLimit.
/// Only the body counts (errcode 0 and a token), not the HTTP status.
Result<std::string> fetch_access_token(const http::Client& client, const json& credentials, bool zh);

/// Sends `text` to `recipient` through the application "agentId". Fails with
/// the credential, token, transport or JSON reader's text, or "Failed to
/// send WeCom message: <errmsg>". `watch`, when given, hears when the send
/// request is about to leave and learns how a failure leaves the message
/// (send_failure.h): a credential missing or rejected, or an errcode that
/// refuses the call, refuses it; no connection, a failed token request, a
/// busy or limiting answer (errcode -1, 45009, 45011, 45033) or a token the
/// server no longer takes (40014, 42001) did not take it; a time-out or an
/// answer that cannot be read leaves it open.
Status send_text_reply(const http::Client& client, const json& credentials, std::string_view recipient,
                       std::string_view text, bool zh, SendWatch* watch = nullptr);

/// The trimmed text of the first <name>...</name>, a CDATA wrapper removed;
/// entities are not decoded and nested elements are not parsed.
std::optional<std::string> xml_element(std::string_view xml, std::string_view name);

struct Inbound {
  std::string from_user_name;
  std::string msg_type;
  std::string content;
  std::optional<std::string> msg_id;
};

/// Requires FromUserName ("WeCom message is missing FromUserName.").
Result<Inbound> parse_inbound_message(std::string_view xml, bool zh);

}  // namespace channels::wechat_work
