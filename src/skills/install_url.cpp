// URL parsing over GLib's GUri, the marketplace rewrite and the download.
#include "skills/install_url.h"

#include <glib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "i18n/catalogue.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "skills/builtins/form_encode.h"

namespace skills::install {

namespace {

// Addresses are taken apart into UrlParts, changed there and joined again, so every address that
// leaves parse_absolute_url has one normal form. The other functions expect that form: they
// compare scheme, host and path exactly, with no case folding of their own. An install parses the
// text, checks the scheme, rewrites a marketplace page to its download address and then fetches
// it. Components stay percent-encoded from parsing to joining, so escapes are neither undone nor
// doubled on the way.
constexpr GUriFlags kParseFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);
constexpr std::string_view kDownloadPath = "/api/v1/download";

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

// Takes over a string GLib allocated, which must be released with g_free; null gives an empty
// string.
std::string take_string(char* owned) {
  std::string out = owned != nullptr ? owned : "";
  g_free(owned);
  return out;
}

std::optional<std::string> component(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// -1 is also GUri's value for "no port", so an unknown scheme never has a real port dropped in
// split.
int default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return -1;
}

struct UrlParts {
  std::string scheme;
  std::optional<std::string> userinfo;
  std::optional<std::string> host;
  int port = -1;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

UrlParts split(GUri* uri) {
  UrlParts parts;
  parts.scheme = text::ascii_lower(g_uri_get_scheme(uri));
  parts.userinfo = component(g_uri_get_userinfo(uri));
  if (auto host = component(g_uri_get_host(uri))) parts.host = text::ascii_lower(*host);
  parts.port = g_uri_get_port(uri);
  if (parts.port == default_port(parts.scheme)) parts.port = -1;
  parts.path = g_uri_get_path(uri);
  // Only an address with a host gets the "/"; one such as "mailto:x" has no host and keeps its
  // path as it is.
  if (parts.path.empty() && parts.host) parts.path = "/";
  parts.query = component(g_uri_get_query(uri));
  parts.fragment = component(g_uri_get_fragment(uri));
  return parts;
}

// The pointer borrows from the optional, which must stay alive and unchanged during the call it is
// passed to.
const char* c_str_or_null(const std::optional<std::string>& value) { return value ? value->c_str() : nullptr; }

std::string join(const UrlParts& p) {
  UriPtr uri(g_uri_build(G_URI_FLAGS_ENCODED, p.scheme.c_str(), c_str_or_null(p.userinfo), c_str_or_null(p.host),
                         p.port, p.path.c_str(), c_str_or_null(p.query), c_str_or_null(p.fragment)));
  return take_string(g_uri_to_string(uri.get()));
}

std::optional<UrlParts> parse_parts(std::string_view text) {
  std::string owned(text);
  UriPtr uri(g_uri_parse(owned.c_str(), kParseFlags, nullptr));
  if (!uri) return std::nullopt;
  return split(uri.get());
}

bool is_marketplace_host(const std::optional<std::string>& host) {
  return host && (*host == kMarketplaceHost || *host == "www." + std::string(kMarketplaceHost));
}

/// The slug of a marketplace page path "/<owner>/<slug>", when it is one.
std::optional<std::string> page_slug(std::string_view path) {
  // Empty pieces are dropped, so "/acme/pdf/" and "//acme/pdf" both give owner "acme" and slug
  // "pdf", while "/acme" and "/acme/pdf/files" do not have two pieces and are no page.
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (!piece.empty()) pieces.push_back(piece);
  }
  if (pieces.size() != 2) return std::nullopt;
  std::string slug = text::trim(pieces[1]);
  std::string_view owner = pieces[0];
  // These first names are sections of the site rather than owners, so "/skills/pdf" is left alone.
  if (slug.empty() || owner == "user" || owner == "skills" || owner == "plugins" || owner == "publishers") {
    return std::nullopt;
  }
  return slug;
}

std::string catalogue_text(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

}  // namespace

Result<std::string> parse_absolute_url(std::string_view text) {
  std::string trimmed = text::trim(text);
  GError* error = nullptr;
  // Without a base address a relative text such as "acme/pdf" has no scheme and fails here.
  UriPtr uri(g_uri_parse(trimmed.c_str(), kParseFlags, &error));
  if (!uri) {
    std::string message = error != nullptr ? error->message : "invalid URL";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  return join(split(uri.get()));
}

bool is_http_url(std::string_view normalised_url) {
  auto parts = parse_parts(normalised_url);
  return parts && (parts->scheme == "http" || parts->scheme == "https");
}

std::string resolve_skill_download_url(std::string_view normalised_url) {
  auto parts = parse_parts(normalised_url);
  if (!parts || !is_marketplace_host(parts->host) || parts->path == kDownloadPath) return std::string(normalised_url);
  auto slug = page_slug(parts->path);
  if (!slug) return std::string(normalised_url);
  parts->path = kDownloadPath;
  // The page's own query is replaced, not extended: "/acme/pdf?tab=files" becomes
  // "/api/v1/download?slug=pdf".
  parts->query = "slug=" + builtins::form_encode(*slug);
  return join(*parts);
}

Result<std::string> download_skill_zip(const http::Client& client, const std::string& url, bool is_zh,
                                       const DownloadLimits& limits) {
  // The callbacks can only answer false to stop; this flag keeps the reason for after the send.
  // Both callbacks hold references to these locals, so they are valid only within this call.
  bool too_large = false;
  std::string body;
  http::Request request;
  request.url = url;
  // A package address is pasted from a page or a marketplace link, not a
  // service the user runs: the proxy is asked for the checked address.
  request.named_by = http::NamedBy::Outside;
  request.connect_timeout = limits.connect_timeout;
  request.idle_timeout = limits.idle_timeout;
  request.total_timeout = limits.total_timeout;
  request.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) return false;
    auto length = head.header("content-length");
    // The declared length merely allows an early stop. It may be absent or untrue, and text that
    // is no number reads as 0, so the count in on_chunk is what really bounds the body.
    if (length && std::strtoull(length->c_str(), nullptr, 10) > limits.max_bytes) too_large = true;
    return !too_large;
  };
  request.on_chunk = [&](std::string_view piece) {
    // Checked before appending, so body never grows past the limit; a body of exactly max_bytes is
    // accepted.
    if (body.size() + piece.size() > limits.max_bytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto response = TRY(client.send(request));
  // The status is judged before the size, so an error page is reported by its HTTP status.
  if (!response.is_success()) {
    return fail(catalogue_text(is_zh, "skills.install.downloadFailed") + ": HTTP " + http::status_text(response.status));
  }
  if (too_large) return fail(catalogue_text(is_zh, "skills.install.zipTooLarge"));
  return body;
}

}  // namespace skills::install
