// Feishu tenant token, reply and contact requests.
#include "channels/feishu_api.h"

#include <algorithm>
#include <cctype>

#include "channels/adapter_crypto.h"
#include "channels/config_item.h"
#include "channels/peer_time_limits.h"
#include "channels/platform_endpoints.h"
#include "channels/send_failure.h"
#include "platform/http_client.h"

namespace channels::feishu {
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

// "code" required integer, "msg" optional text.
Result<std::pair<int64_t, std::string>> read_code(const json& body) {
  TRY(jsonx::require_object(body, "response"));
  int64_t code = TRY(jsonx::require_int64(body, "code"));
  auto msg = TRY(jsonx::optional_string(body, "msg"));
  return std::make_pair(code, msg.value_or(""));
}

/// A caller's own limit, or the platform's when the caller gave none.
void limit(http::Request& request, std::chrono::milliseconds time_limit) {
  apply_time_limit(request, time_limit.count() > 0 ? time_limit : peer_time_limit(kFeishuRequestTimeLimit));
}

/// The platform's code for "too many requests": the token or reply was not
/// taken this time, and may be later.
constexpr int64_t kFrequencyLimited = 99991400;

/// The tenant token, noting how a failure leaves the message the token was
/// for: refused for a missing or rejected credential, else not taken (a
/// token request carries no message).
Result<std::string> fetch_token(const http::Client& client, const json& credentials, bool zh,
                                std::chrono::milliseconds time_limit, FailureNote& note) {
  note.set(SendFailure::Refused);
  std::string app_id = TRY(config_item(credentials, "appId", zh));
  std::string app_secret = TRY(config_item(credentials, "appSecret", zh));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = endpoints::feishu_api_base() + "/auth/v3/tenant_access_token/internal";
  json body = json::object();
  body["app_id"] = app_id;
  body["app_secret"] = app_secret;
  request.json_body(body);
  limit(request, time_limit);
  note.set(SendFailure::NotTaken);
  http::Response response = TRY(client.send(request));
  note.set(after_token_status(response.status));
  json parsed = TRY(jsonx::parse(response.body));
  auto [code, msg] = TRY(read_code(parsed));
  auto token = TRY(jsonx::optional_string(parsed, "tenant_access_token"));
  if (code == 0 && token && !token->empty()) return std::move(*token);
  // A refusal of the credentials stands until the user changes them; a
  // busy or limiting platform may take the next request.
  const bool passing = code == kFrequencyLimited || response.status == 429 || response.status >= 500;
  note.set(passing ? SendFailure::NotTaken : SendFailure::Refused);
  return fail(pick(zh, "Failed to get Feishu tenant_access_token: ", "获取飞书 tenant_access_token 失败：") + msg);
}

}  // namespace

Result<std::string> fetch_tenant_access_token(const http::Client& client, const json& credentials, bool zh,
                                              std::chrono::milliseconds time_limit) {
  FailureNote ignored(nullptr);
  return fetch_token(client, credentials, zh, time_limit, ignored);
}

std::string reply_dedup_key(std::string_view message_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  // One message gets one reply from us: its id names the reply. Hashed, as
  // the platform's ids have no length we could rely on.
  const std::string digest = crypto::sha256("reply to " + std::string(message_id));
  std::string key;
  for (size_t i = 0; i < 16; ++i) {
    const auto byte = static_cast<unsigned char>(digest[i]);
    key.push_back(kHex[byte >> 4]);
    key.push_back(kHex[byte & 15]);
  }
  return key;
}

Status send_reply(const http::Client& client, const json& credentials, std::string_view message_id,
                  std::string_view text, bool zh, std::string_view dedup_key, SendWatch* watch) {
  FailureNote note(watch);
  std::string token = TRY(fetch_token(client, credentials, zh, std::chrono::milliseconds(0), note));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  limit(request, std::chrono::milliseconds(0));
  // The id goes into the path as the platform gave it, but encoded so that
  // no id can reach another path of the interface.
  request.url = endpoints::feishu_api_base() + "/im/v1/messages/" + percent_encode(message_id) + "/reply";
  request.bearer(token);
  json body = json::object();
  body["msg_type"] = "text";
  body["content"] = jsonx::dump(json{{"text", std::string(text)}});
  if (!dedup_key.empty()) body["uuid"] = std::string(dedup_key);
  request.json_body(body);
  TRY(note.leaving());
  http::TransferInfo info;
  auto response = client.send(request, &info);
  if (!response.ok()) {
    note.set(after_no_response(info));
    return response.take_error();
  }
  if (!response->is_success()) {
    // Only the status decides; the body is read just to tell a rate limit
    // answered with another status from a refusal.
    auto answer = jsonx::parse(response->body);
    const bool limited = answer.ok() && answer->is_object() && answer->contains("code") &&
                         jsonx::as_int64((*answer)["code"]) == kFrequencyLimited;
    note.set(limited ? SendFailure::NotTaken : after_status(response->status));
    return fail(pick(zh, "Feishu reply API returned HTTP ", "飞书回复接口返回 HTTP ") +
                http::status_text(response->status));
  }
  return {};
}

Result<json> fetch_user_info(const http::Client& client, const json& credentials, std::string_view user_id,
                             std::string_view id_type, bool zh, std::chrono::milliseconds time_limit) {
  const auto started = std::chrono::steady_clock::now();
  std::string token = TRY(fetch_tenant_access_token(client, credentials, zh, time_limit));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.url = endpoints::feishu_api_base() + "/contact/v3/users/" + percent_encode(user_id) +
                "?user_id_type=" + percent_encode(id_type);
  request.bearer(token);
  std::chrono::milliseconds left{0};
  if (time_limit.count() > 0) {
    left = time_limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (left.count() <= 0) return fail(pick(zh, "Feishu user info lookup timed out", "飞书用户信息查询超时"));
  }
  limit(request, left);
  http::Response response = TRY(client.send(request));
  if (!response.is_success())
    return fail(pick(zh, "Feishu user info API returned HTTP ", "飞书用户信息接口返回 HTTP ") +
                http::status_text(response.status));
  json parsed = TRY(jsonx::parse(response.body));
  auto [code, msg] = TRY(read_code(parsed));
  if (code != 0) return fail(pick(zh, "Failed to get Feishu user info: ", "获取飞书用户信息失败：") + msg);
  json data = parsed.contains("data") ? parsed["data"] : json();
  if (data.is_object() && data.contains("user")) return data["user"];
  return data;
}

}  // namespace channels::feishu
