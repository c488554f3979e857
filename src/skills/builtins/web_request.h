// The HTTP requests of the web built-ins (web search, web fetch and their
// GitHub summaries): one bounded GET whose body comes back as UTF-8 text, the
// failure texts the model reads, and the service addresses tests replace.
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"

namespace skills::builtins {

/// Most body bytes read per response. A longer body is cut there rather than
/// refused: a page's text lies at its beginning, and a cut JSON document
/// fails to parse honestly.
inline constexpr size_t kMaxResponseBytes = 8 * 1024 * 1024;

/// The client of one request: its time-outs, user agent, body cap and the
/// peers it may reach. Service addresses (search engines, the GitHub API) are
/// the program's or the user's; a page the model names takes
/// `http::AddressRule::public_only()`.
struct WebClientSettings {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
  std::string userAgent;
  size_t maxBodyBytes = kMaxResponseBytes;
  http::AddressRule addresses = http::AddressRule::user_chosen();
  /// Polled while the exchange runs; true ends it at once.
  std::function<bool()> cancelled = nullptr;
  /// The interface language of the failure texts that are the program's own
  /// words (a refusal of the outbound rule).
  bool isZh = false;
  /// Who named the address (http::NamedBy): a service address of the
  /// program's or the user's says User; a page from outside stays Outside.
  http::NamedBy named_by = http::NamedBy::Outside;
};

/// A response: any status, the body decoded by its declared charset (then a
/// <meta> declaration, then UTF-8; undecodable bytes as U+FFFD).
struct WebResponse {
  int status = 0;
  std::string text;
};

/// The failure text of a request without a response: "network timeout" for a
/// time-out, "network connection failed" when no connection was made (name
/// resolution, refusal, a TLS handshake or certificate that fails), "response
/// decode failed" when the body could not be read or decoded after the head
/// came, the outbound rule's refusal in the interface language
/// (i18n::outbound_refusal) when the address rule turned the peer down,
/// otherwise the client's own text.
std::string network_error_text(const std::string& error, const http::TransferInfo& info, bool is_zh);

/// "HTTP " and the code, for a status outside 200..299.
std::string http_status_failure(int status);

/// GETs `url` (redirects followed, at most 10) with `headers` under
/// `settings`, reading at most `settings.maxBodyBytes` of the body. Fails with the
/// client's text when a header value holds control characters or the client
/// cannot be made, or with network_error_text when no response came.
Result<WebResponse> web_get(const std::string& url, const http::Headers& headers, const WebClientSettings& settings);

/// The base address of an outside service: the environment variable
/// `env_name` when set and not blank, else `fallback`; without a trailing "/".
std::string service_base_url(std::string_view env_name, std::string_view fallback);

/// A fixed text in the UI language: `zh` when `is_zh`, else `en`.
inline std::string pick_text(bool is_zh, std::string_view en, std::string_view zh) {
  return std::string(is_zh ? zh : en);
}

/// "<label>: <value>" with the label in the UI language.
inline std::string labelled_line(bool is_zh, std::string_view en, std::string_view zh, std::string_view value) {
  return pick_text(is_zh, en, zh) + ": " + std::string(value);
}

}  // namespace skills::builtins
