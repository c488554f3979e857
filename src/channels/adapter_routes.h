// The webhook router's table of adapter entries: one row per POST route (and
// the WeCom URL check of GET /channels/wechat-work). The channel adapters add
// their entry functions to the rows in adapter_routes.cpp; the router only
// reads this table, so routing and answering stay in one place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "platform/json.h"
#include "platform/result.h"

namespace http {
class Client;
}

namespace channel_server {

/// What an adapter entry receives of one request.
struct AdapterRequest {
  std::string body;                   // whole body, valid UTF-8
  std::string query;                  // raw text after the first "?", "" when none
  std::optional<std::string> secret;  // SaleSmartly path secret; absent for other routes
};

/// How the router answers an entry's result: a JSON value (200, or 400
/// {"error": text}) or a plain text (the value must be a JSON string; 200, or
/// 400 text/plain with the error text).
enum class AnswerKind { Json, Text };

/// An adapter entry. It runs to its end on the webhook-server thread, which
/// waits meanwhile; it may hand work to runtime tasks and return first.
using AdapterEntry = std::function<Result<json>(const app::AppHandle& app, const AdapterRequest& request)>;

struct AdapterRoute {
  std::string_view route;
  AnswerKind answer;
  /// Routes only our own local workers call: the request must carry the
  /// per-launch worker token (worker_token.h) or it is refused before the
  /// body is read.
  bool worker_only;
  /// Empty while the adapter is not built: the route answers 400 with
  /// "channel adapter for <route> is not available yet".
  AdapterEntry entry;
};

/// The POST routes, exact paths.
const std::vector<AdapterRoute>& adapter_routes();

/// The decryption step of the WeCom URL check (GET /channels/wechat-work):
/// given the channel's opened credentials, the raw query and the UI language,
/// the echoed plain text or an error text. Empty while the WeCom adapter is
/// not built.
using WecomUrlCheck = std::function<Result<std::string>(const json& credentials, std::string_view query, bool is_zh)>;
const WecomUrlCheck& wecom_url_check();

/// The platform token requests the connection test uses for Feishu and
/// WeCom: the token, or the request's error text. Empty while the adapter
/// is not built (the test then reports that as its failure).
using TokenFetch = std::function<Result<std::string>(http::Client& client, const json& credentials, bool is_zh)>;
struct TokenFetchers {
  TokenFetch feishu;
  TokenFetch wechat_work;
};
const TokenFetchers& token_fetchers();

}  // namespace channel_server
