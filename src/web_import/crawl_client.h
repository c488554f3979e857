// The HTTP side of one crawl: a client of its own with the importer's user
// agent, a per-request time-out, a body cap and redirects followed by hand
// (http and https only). Every page fetch, README request and robots.txt
// request of a crawl goes through it.
//
// Addresses come from outside (the user's start page and whatever it links
// or redirects to), so the client keeps a crawl from reaching this machine
// or its local network through them: once the user's own address is known
// to be a public one, no later connection of the crawl may go to an internal
// address (loopback, private, link-local, reserved). A user who crawls a page
// on such an address (an intranet wiki, a local server) has chosen it, and
// the crawl may then reach those addresses.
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
  /// The interface language of the texts the crawl writes itself (refused
  /// addresses and redirects, an oversized page, a cancelled preview).
  bool is_zh = false;
  /// The host of the start page the user typed: requests to it go to the
  /// user's proxy by name (http::NamedBy::User). Any other host (one a
  /// redirect or a page led to, the GitHub hosts) goes by its checked
  /// address. Empty: every request goes by its checked address.
  std::string user_host;
};

/// Where a request may be redirected: the start page and robots.txt follow
/// a site's move to any host (a bare domain to its "www." name); every other
/// request stays on the host it asked.
enum class RedirectScope { SameHost, AnyHost };

class CrawlClient {
 public:
  /// A client of its own; fails with the HTTP library's text.
  static Result<CrawlClient> create(CrawlSettings settings = {});

  /// One GET with the extra headers. Redirects are followed here; the answer's
  /// `effective_url` is the address that answered last. A Location that does
  /// not resolve or leaves http(s) fails ("Redirect to an unsupported address
  /// was refused"), and so, in SameHost scope, does one to another host
  /// ("Redirect to another host was refused: <host>"); a redirect beyond the
  /// limit fails with "Too many redirects". A connection the address rule
  /// refuses fails with the rule's refusal in the interface language
  /// ("Not allowed to connect to <ip> (<host>): <why>.",
  /// i18n::outbound_refusal), a body over the cap with "The page is larger
  /// than <size>.", other transport failures with the client's text.
  /// Any final status is a response.
  Result<http::Response> get(const Url& url, const http::Headers& headers = {},
                             RedirectScope scope = RedirectScope::SameHost) const;

  const CrawlSettings& settings() const { return settings_; }

 private:
  CrawlClient(std::shared_ptr<http::Client> http, CrawlSettings settings)
      : http_(std::move(http)), settings_(std::move(settings)) {}

  Result<http::Response> send_one(const Url& url, const http::Headers& headers) const;

  std::shared_ptr<http::Client> http_;
  CrawlSettings settings_;
  /// One rule for every request of the crawl: the user's start page decides
  /// whether internal addresses may be reached.
  http::AddressRule addresses_ = http::AddressRule::user_chosen();
};

}  // namespace web_import
