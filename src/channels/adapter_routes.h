// The webhook router's table of adapter entries: one row per POST route (and
// the WeCom URL check of GET /channels/wechat-work). The channel adapters add
// their entry functions to the rows in adapter_routes.cpp; the router only
// reads this table, so routing and answering stay in one place.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

/// How the router answers an entry's result: a JSON value (200, or the
/// error's status with {"error": text}) or a plain text (the value must be a
/// JSON string; 200, or the error's status with the text).
enum class AnswerKind { Json, Text };

/// What an entry answers: a value (200), or an error text with its status.
/// 400 says the request will never be taken as it is; 500 and 503 say
/// nothing was kept and the caller should send it again later.
class EntryAnswer {
 public:
  EntryAnswer(json value) : value_(std::move(value)) {}                  // NOLINT: 200
  EntryAnswer(Error error) : status_(400), error_(std::move(error.text)) {}  // NOLINT: 400
  EntryAnswer(Result<json> result) {                                     // NOLINT: 200 or 400
    if (result.ok()) {
      value_ = result.take_value();
    } else {
      status_ = 400;
      error_ = result.error();
    }
  }
  /// An error answered with `status` (a 4xx or 5xx code).
  static EntryAnswer failed(unsigned status, std::string text) {
    EntryAnswer answer{Error{std::move(text)}};
    answer.status_ = status;
    return answer;
  }

  bool ok() const { return status_ == 200; }
  unsigned status() const { return status_; }
  const json& value() const { return value_; }
  const json& operator*() const { return value_; }
  const json* operator->() const { return &value_; }
  /// The error text; empty for a value.
  const std::string& error() const { return error_; }

 private:
  unsigned status_ = 200;
  json value_;
  std::string error_;
};

/// An adapter entry. It runs to its end on the webhook-server thread, which
/// routes nothing else meanwhile, so it must be short: it stores what it must
/// keep and hands the rest to the channel pool.
using AdapterEntry = std::function<EntryAnswer(const app::AppHandle& app, const AdapterRequest& request)>;

/// Answers a deferred request; callable once, from any thread.
using Respond = std::function<void(EntryAnswer answer)>;

/// An entry whose answer comes later: the router hands it the request and
/// goes on with the next one while the caller's connection waits. It must
/// return at once and call `respond` exactly once; a request it drops
/// without answering is answered 500.
using DeferredEntry = std::function<void(const app::AppHandle& app, AdapterRequest request, Respond respond)>;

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
  /// When set, used instead of `entry`.
  DeferredEntry deferred = {};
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
