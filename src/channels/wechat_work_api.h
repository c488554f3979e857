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

namespace channels::wechat_work {

/// The access token for the credentials "corpId" and "secret"; never cached.
/// Each request of this file takes at most kWecomRequestTimeLimit.
/// Only the body counts (errcode 0 and a token), not the HTTP status.
Result<std::string> fetch_access_token(const http::Client& client, const json& credentials, bool zh);

/// Sends `text` to `recipient` through the application "agentId". Fails with
/// the credential, token, transport or JSON reader's text, or "Failed to
/// send WeCom message: <errmsg>".
Status send_text_reply(const http::Client& client, const json& credentials, std::string_view recipient,
                       std::string_view text, bool zh);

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
