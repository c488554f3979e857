// Requests of a crawl with the redirect rules of the importer.
#include "web_import/crawl_client.h"

#include <algorithm>
#include <utility>

namespace web_import {

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<CrawlClient> CrawlClient::create(CrawlSettings settings) {
  auto http = TRY(http::Client::create(std::string(kUserAgent)));
  return CrawlClient(std::move(http), std::move(settings));
}

Result<http::Response> CrawlClient::get(const Url& url, const http::Headers& headers) const {
  Url current = url;
  for (int redirects = 0;; ++redirects) {
    http::Request request;
    request.url = current.serialized();
    request.headers = headers;
    request.follow_redirects = false;
    request.total_timeout = settings_.request_timeout;
    request.connect_timeout = std::min(request.connect_timeout, settings_.request_timeout);
    request.max_body_bytes = settings_.max_body_bytes;
    http::Response response = TRY(http_->send(request));
    auto location = response.header("location");
    if (!is_redirect(response.status) || !location) return response;
    if (redirects >= settings_.max_redirects) return fail("Too many redirects");
    auto next = current.resolve(*location);
    if (!next || !next->is_http()) return fail("Redirect to an unsupported address was refused");
    if (next->host() != url.host()) return fail("Redirect to another host was refused: " + next->host().value_or(""));
    current = next->without_fragment();
  }
}

}  // namespace web_import
