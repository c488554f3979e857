// Requests of a crawl with the redirect and address rules of the importer.
#include "web_import/crawl_client.h"

#include <algorithm>
#include <utility>

#include "i18n/catalogue.h"
#include "i18n/outbound_refusal.h"
#include "platform/text.h"

namespace web_import {

namespace {

// Sends a crawl's requests and follows redirects itself rather than leaving them to the HTTP
// client. get loops over send_one, which makes a single exchange, and checks each Location before
// requesting it. The settings and the address rule are shared by all requests of one CrawlClient.
// Refused addresses and oversized bodies are reported in the interface language, while other
// transport errors pass through as they are.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// "8 MiB" for whole mebibytes, else the byte count.
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  // 8388608 gives "8 MiB", but 1572864 is not a whole number of mebibytes and gives "1572864
  // bytes".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

Error text(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

}  // namespace

Result<CrawlClient> CrawlClient::create(CrawlSettings settings) {
  auto http = TRY(http::Client::create(std::string(kUserAgent)));
  return CrawlClient(std::move(http), std::move(settings));
}

Result<http::Response> CrawlClient::send_one(const Url& url, const http::Headers& headers) const {
  http::Request request;
  request.url = url.serialized();
  request.headers = headers;
  // If the client followed redirects, get could not check the scheme, host and count of each hop.
  request.follow_redirects = false;
  request.total_timeout = settings_.request_timeout;
  request.connect_timeout = std::min(request.connect_timeout, settings_.request_timeout);
  request.max_body_bytes = settings_.max_body_bytes;
  request.addresses = addresses_;
  const std::string host = url.host().value_or("");
  // Decided anew for each hop, so a redirect away from the user's host is sent as Outside. The
  // empty check keeps a URL without a host from matching an unset user_host.
  request.named_by = !settings_.user_host.empty() && text::iequals_ascii(host, settings_.user_host)
                         ? http::NamedBy::User
                         : http::NamedBy::Outside;
  http::TransferInfo info;
  auto response = http_->send(request, &info);
  if (!response.ok()) {
    if (info.failure == http::FailureKind::AddressRefused && info.refusal) {
      return fail(i18n::outbound_refusal(settings_.is_zh,
                                         i18n::outbound_address(info.refused_address, url.host().value_or("")),
                                         *info.refusal));
    }
    if (info.failure == http::FailureKind::TooLarge) {
      return fail(i18n::format_with_text(settings_.is_zh, "knowledge.webCrawlPageTooLarge", "size",
                                         size_text(settings_.max_body_bytes)));
    }
    return response.take_error();
  }
  return response;
}

Result<http::Response> CrawlClient::get(const Url& url, const http::Headers& headers, RedirectScope scope) const {
  Url current = url;
  for (int redirects = 0;; ++redirects) {
    http::Response response = TRY(send_one(current, headers));
    response.effective_url = current.serialized();
    auto location = response.header("location");
    // A redirect status without a Location header is handed back as a normal response.
    if (!is_redirect(response.status) || !location) return response;
    // `redirects` counts those already followed: with a limit of 8, the ninth redirect answer
    // fails.
    if (redirects >= settings_.max_redirects) return text(settings_.is_zh, "knowledge.webCrawlTooManyRedirects");
    auto next = current.resolve(*location);
    if (!next || !next->is_http()) return text(settings_.is_zh, "knowledge.webCrawlRedirectRefused");
    // Compares with the host first asked for, not with the previous hop.
    if (scope == RedirectScope::SameHost && next->host() != url.host()) {
      return fail(i18n::format_with_text(settings_.is_zh, "knowledge.webCrawlRedirectHostRefused", "host",
                                         next->host().value_or("")));
    }
    current = next->without_fragment();
  }
}

}  // namespace web_import
