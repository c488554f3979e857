#include "skills/builtins/external_address.h"

#include <arpa/inet.h>
#include <glib.h>
#include <unicode/uidna.h>

#include <array>
#include <memory>
#include <optional>

#include "i18n/catalogue.h"
#include "i18n/outbound_refusal.h"
#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "platform/text.h"

namespace skills::builtins {

namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

bool is_ipv6_literal(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

// Code points a browser refuses in a host; one here means the two readings
// of the address may part.
bool has_forbidden_host_byte(std::string_view host) {
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return true;
    if (std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// A name made ASCII the way browsers do it (UTS 46, nontransitional, the
// DNS length and hyphen rules not applied); nothing for a name it refuses.
std::optional<std::string> to_ascii(const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, IdnaDeleter> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(name.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna.get(), name.data(), static_cast<int32_t>(name.size()),
                                                out.data(), static_cast<int32_t>(out.size()), &info, &status);
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(length));
  return out;
}

// The host as the browser reads it: percent-decoded, then an IPv6 literal
// as it is and a name in ASCII. Nothing when it is no valid host.
std::optional<std::string> browser_host(const char* encoded) {
  if (encoded == nullptr || *encoded == '\0') return std::nullopt;
  std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_string(encoded, nullptr), &g_free);
  if (!decoded) return std::nullopt;
  std::string host(decoded.get());
  if (is_ipv6_literal(host)) return host;
  if (host.empty() || has_forbidden_host_byte(host)) return std::nullopt;
  auto ascii = to_ascii(host);
  if (!ascii || ascii->empty() || has_forbidden_host_byte(*ascii)) return std::nullopt;
  return text::ascii_lower(*ascii);
}

// The authority as written, between "//" and the path: a browser ends it
// at a backslash too, which GUri keeps inside.
bool authority_has_backslash(std::string_view url) {
  const size_t start = url.find("//");
  if (start == std::string_view::npos) return false;
  const std::string_view rest = url.substr(start + 2);
  return rest.substr(0, rest.find_first_of("/?#")).find('\\') != std::string_view::npos;
}

Error refused(bool is_zh, std::string_view url, std::string_view address, net::Refusal why) {
  std::string text = i18n::format_with_text(is_zh, "skills.browser.openRefused", "url", url);
  text = i18n::replace_placeholder(text, "{address}", address);
  return fail(i18n::replace_placeholder(text, "{reason}", i18n::outbound_reason(is_zh, why)));
}

}  // namespace

Result<std::string> external_address(std::string_view url, bool is_zh) {
  const std::string owned(url);
  constexpr auto kFlags = static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(owned.c_str(), kFlags, nullptr));
  if (!uri) return fail(std::string(i18n::lookup(is_zh, "skills.browser.invalidUrl")));
  const char* written_host = g_uri_get_host(uri.get());
  const std::string shown_host = text::to_valid_utf8(written_host != nullptr ? written_host : "");
  if (authority_has_backslash(url)) return refused(is_zh, url, shown_host, net::Refusal::Unreadable);
  auto host = browser_host(written_host);
  if (!host) return refused(is_zh, url, shown_host, net::Refusal::Unreadable);

  const std::string scheme = text::ascii_lower(g_uri_get_scheme(uri.get()));
  const int port = g_uri_get_port(uri.get()) > 0 ? g_uri_get_port(uri.get()) : (scheme == "https" ? 443 : 80);
  const std::vector<std::string> addresses = net::resolve_host(*host);
  if (addresses.empty()) return refused(is_zh, url, *host, net::Refusal::Unresolved);
  for (const std::string& ip : addresses) {
    const net::PeerKind kind = net::peer_kind(ip, port);
    if (kind != net::PeerKind::Public) {
      return refused(is_zh, url, i18n::outbound_address(ip, *host), net::refusal_of(kind));
    }
  }
  std::unique_ptr<char, decltype(&g_free)> joined(
      g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri.get()), g_uri_get_userinfo(uri.get()), host->c_str(),
                 g_uri_get_port(uri.get()), g_uri_get_path(uri.get()), g_uri_get_query(uri.get()),
                 g_uri_get_fragment(uri.get())),
      &g_free);
  if (!joined) return fail(std::string(i18n::lookup(is_zh, "skills.browser.invalidUrl")));
  return std::string(joined.get());
}

}  // namespace skills::builtins
