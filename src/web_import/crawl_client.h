// The HTTP side of one crawl: a client of its own with the importer's user
// agent, a per-request time-out, a body cap and redirects followed by hand
// (http and https only, never to another host). Every page fetch, README
// request and robots.txt request of a crawl goes through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/result.h"
#include "web_import/url.h"

namespace web_import {

inline constexpr std::string_view kUserAgent = "Veltrin-WebImporter/1.0";
/// Whole-exchange limit of every request of a crawl.
inline constexpr std::chrono::milliseconds kRequestTimeout{20'000};
/// Redirects followed per request; one more fails the request.
inline constexpr int kMaxRedirects = 8;
/// Largest body kept: an address from outside must not exhaust memory.
inline constexpr uint64_t kMaxBodyBytes = 8ull * 1024 * 1024;

/// Where GitHub content comes from. Tests point the three at local servers.
struct GithubHosts {
  /// Host whose repository and file pages are recognised.
  std::string web_host = "github.com";
  /// Host whose URLs are fetched as raw text.
  std::string raw_host = "raw.githubusercontent.com";
  /// Origins (scheme, host and port) of the REST API and the raw files.
  std::string api_origin = "https://api.github.com";
  std::string raw_origin = "https://raw.githubusercontent.com";
};

struct CrawlSettings {
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  uint64_t max_body_bytes = kMaxBodyBytes;
  int max_redirects = kMaxRedirects;
  GithubHosts github;
};

class CrawlClient {
 public:
  /// A client of its own; fails with the HTTP library's text.
  static Result<CrawlClient> create(CrawlSettings settings = {});

  /// One GET with the extra headers. Redirects are followed here: a
  /// Location that does not resolve, leaves http(s), or names a host other
  /// than `url`'s fails ("Redirect to another host was refused: <host>"),
  /// as does a redirect beyond the limit ("Too many redirects"). Transport
  /// failures and an over-long body fail with the client's text. Any final
  /// status is a response.
  Result<http::Response> get(const Url& url, const http::Headers& headers = {}) const;

  const CrawlSettings& settings() const { return settings_; }

 private:
  CrawlClient(std::shared_ptr<http::Client> http, CrawlSettings settings)
      : http_(std::move(http)), settings_(std::move(settings)) {}

  std::shared_ptr<http::Client> http_;
  CrawlSettings settings_;
};

}  // namespace web_import
