// WeCom access token, message sending and callback message reading.
#include "channels/wechat_work_api.h"

#include <cctype>
#include <algorithm>
#include <charconv>

#include "channels/config_item.h"
#include "channels/peer_time_limits.h"
#include "channels/platform_endpoints.h"
#include "channels/send_failure.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace channels::wechat_work {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct ErrAnswer {
  int64_t errcode = 0;
  std::string errmsg;
  json body;
};

Result<ErrAnswer> read_err_answer(const std::string& text) {
  json body = TRY(jsonx::parse(text));
  TRY(jsonx::require_object(body, "response"));
  ErrAnswer answer;
  answer.errcode = TRY(jsonx::require_int64(body, "errcode"));
  answer.errmsg = TRY(jsonx::optional_string(body, "errmsg")).value_or("");
  answer.body = std::move(body);
  return answer;
}

// "1000002" and "-5" are numbers; anything else (or out of range) stays text.
sorted_json agent_id_value(const std::string& agent_id) {
  std::string_view digits = agent_id;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  if (!all_digits) return agent_id;
  std::string_view whole = agent_id;
  if (whole[0] == '+') whole.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), value);
  if (ec != std::errc() || end != whole.data() + whole.size()) return agent_id;
  return value;
}

/// Codes with which the server says it did not carry out the call this
/// time and may later: busy (-1), call limits (45009, 45011, 45033), and a
/// token it no longer takes (40014, 42001), which the next try fetches anew.
/// Every other non-zero code refuses the call as made.
bool passing(int64_t errcode) {
  switch (errcode) {
    case -1:
    case 40014:
    case 42001:
    case 45009:
    case 45011:
    case 45033:
      return true;
    default:
      return false;
  }
}

/// The access token, noting how a failure leaves the message it was for:
/// refused for a missing or rejected credential, else not taken (the token
/// request carries no message).
Result<std::string> fetch_token(const http::Client& client, const json& credentials, bool zh, FailureNote& note) {
  note.set(SendFailure::Refused);
  std::string corp_id = TRY(config_item(credentials, "corpId", zh));
  std::string secret = TRY(config_item(credentials, "secret", zh));
  http::Request request;
  request.named_by = http::NamedBy::User;
  // Encoded so that a credential can never add query parameters of its own.
  request.url = endpoints::wecom_api_base() + "/gettoken?corpid=" + percent_encode(corp_id) +
                "&corpsecret=" + percent_encode(secret);
  apply_time_limit(request, peer_time_limit(kWecomRequestTimeLimit));
  note.set(SendFailure::NotTaken);
  http::Response response = TRY(client.send(request));
  note.set(after_token_status(response.status));
  ErrAnswer answer = TRY(read_err_answer(response.body));
  auto token = TRY(jsonx::optional_string(answer.body, "access_token"));
  if (answer.errcode == 0 && token && !token->empty()) return std::move(*token);
  if (answer.errcode != 0) note.set(passing(answer.errcode) ? SendFailure::NotTaken : SendFailure::Refused);
  return fail(pick(zh, "Failed to get WeCom access_token: ", "获取企业微信 access_token 失败：") + answer.errmsg);
}

}  // namespace

Result<std::string> fetch_access_token(const http::Client& client, const json& credentials, bool zh) {
  FailureNote ignored(nullptr);
  return fetch_token(client, credentials, zh, ignored);
}

Status send_text_reply(const http::Client& client, const json& credentials, std::string_view recipient,
                       std::string_view text, bool zh, SendWatch* watch) {
  FailureNote note(watch);
  note.set(SendFailure::Refused);
  std::string agent_id = TRY(config_item(credentials, "agentId", zh));
  std::string token = TRY(fetch_token(client, credentials, zh, note));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = endpoints::wecom_api_base() + "/message/send?access_token=" + percent_encode(token);
  apply_time_limit(request, peer_time_limit(kWecomRequestTimeLimit));
  sorted_json body = {{"agentid", agent_id_value(agent_id)},
                      {"msgtype", "text"},
                      {"text", {{"content", std::string(text)}}},
                      {"touser", std::string(recipient)}};
  request.json_body(body);
  TRY(note.leaving());
  http::TransferInfo info;
  auto response = client.send(request, &info);
  if (!response.ok()) {
    note.set(after_no_response(info));
    return response.take_error();
  }
  // Only the body counts; the status tells an unreadable answer of a busy
  // gateway from one that may follow a send.
  note.set(response->is_success() ? SendFailure::Unknown : after_status(response->status));
  ErrAnswer answer = TRY(read_err_answer(response->body));
  if (answer.errcode != 0) {
    note.set(passing(answer.errcode) ? SendFailure::NotTaken : SendFailure::Refused);
    return fail(pick(zh, "Failed to send WeCom message: ", "企业微信发送消息失败：") + answer.errmsg);
  }
  return {};
}

std::optional<std::string> xml_element(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t inner = start + open.size();
  const size_t end = xml.find(close, inner);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view value = text::trim_view(xml.substr(inner, end - inner));
  constexpr std::string_view kOpen = "<![CDATA[", kClose = "]]>";
  if (value.size() >= kOpen.size() + kClose.size() && value.substr(0, kOpen.size()) == kOpen &&
      value.substr(value.size() - kClose.size()) == kClose)
    value = value.substr(kOpen.size(), value.size() - kOpen.size() - kClose.size());
  return std::string(value);
}

Result<Inbound> parse_inbound_message(std::string_view xml, bool zh) {
  auto from = xml_element(xml, "FromUserName");
  if (!from) return fail(pick(zh, "WeCom message is missing FromUserName.", "企业微信消息缺少 FromUserName"));
  Inbound inbound;
  inbound.from_user_name = std::move(*from);
  inbound.msg_type = xml_element(xml, "MsgType").value_or("");
  inbound.content = xml_element(xml, "Content").value_or("");
  inbound.msg_id = xml_element(xml, "MsgId");
  return inbound;
}

}  // namespace channels::wechat_work
