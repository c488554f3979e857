// Reading the user's proxy variables with curl's own URL parser, so a value
// means here what it means to curl and to every other program of the user.
// Error texts never repeat a value: it may hold the proxy's password, and
// the texts reach the model, the log and a confined child.
#include "platform/user_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/env.h"
#include "platform/text.h"

namespace user_proxy {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies one component out of the handle and gives curl's buffer back with curl_free. An absent
// component is nullopt, which lets parse choose its own default.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

/// The value of the first of `names` that is set and not empty, with its name.
std::optional<std::pair<std::string, std::string>> first_set(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto value = env::get(name);
    if (value && !value->empty()) return std::make_pair(std::string(name), *value);
  }
  return std::nullopt;
}

// An address in network byte order. IPv4 fills only the first four bytes, so the families must be
// compared before the bytes are.
struct Numeric {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
};

// Brackets and an IPv6 zone are dropped before parsing, so "[fe80::1%eth0]" is read as fe80::1.
// Anything inet_pton rejects for both families is nullopt, which callers take to mean a name.
std::optional<Numeric> numeric(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto percent = text.find('%'); percent != std::string_view::npos) text = text.substr(0, percent);
  const std::string copy(text);
  Numeric out;
  if (::inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET;
    return out;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) {
    out.family = AF_INET6;
    return out;
  }
  return std::nullopt;
}

/// "10.0.0.0/8" or a plain address against a numeric host.
bool address_matches(const Numeric& host, std::string_view token) {
  std::string_view address = token;
  std::optional<int> bits;
  if (auto slash = token.find('/'); slash != std::string_view::npos) {
    address = token.substr(0, slash);
    std::string_view digits = token.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = std::stoi(std::string(digits));
  }
  auto range = numeric(address);
  if (!range || range->family != host.family) return false;
  const int width = host.family == AF_INET ? 32 : 128;
  // Without a slash the prefix is the full width, so the addresses must be equal.
  const int prefix = bits.value_or(width);
  if (prefix > width) return false;
  const int full = prefix / 8;
  if (!std::equal(host.bytes.begin(), host.bytes.begin() + full, range->bytes.begin())) return false;
  const int rest = prefix % 8;
  // This return also keeps a /128 prefix from reading bytes[16], one past the array.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (host.bytes[full] & mask) == (range->bytes[full] & mask);
}

bool name_matches(std::string_view host, std::string_view token) {
  if (token.starts_with('.')) token.remove_prefix(1);
  if (token.ends_with('.')) token.remove_suffix(1);
  if (token.empty() || token.size() > host.size()) return false;
  if (!text::iequals_ascii(host.substr(host.size() - token.size()), token)) return false;
  return token.size() == host.size() || host[host.size() - token.size() - 1] == '.';
}

}  // namespace

Result<Proxy> parse(std::string_view text) {
  const std::string trimmed = text::trim(text);
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("cannot read a proxy address");
  // Guessing the scheme admits a bare "host:port". Accepting schemes curl does not support leaves
  // their rejection to the branches below, which can name the scheme in the error.
  if (curl_url_set(url.get(), CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) !=
      CURLUE_OK) {
    return fail("the value is not a proxy address");
  }
  const std::string scheme = text::ascii_lower(part(url.get(), CURLUPART_SCHEME).value_or("http"));
  Proxy proxy;
  std::string curl_scheme = scheme;
  if (scheme == "http") {
    proxy.kind = Kind::Http;
  } else if (scheme == "https") {
    proxy.kind = Kind::Https;
  } else if (scheme == "socks4" || scheme == "socks4a") {
    proxy.kind = Kind::Socks4;
    // The scheme the user wrote is remembered here, because curl_scheme becomes the name-sending
    // form for both spellings.
    proxy.resolves_names = scheme == "socks4a";
    curl_scheme = "socks4a";
  } else if (scheme == "socks5" || scheme == "socks5h") {
    proxy.kind = Kind::Socks5;
    proxy.resolves_names = scheme == "socks5h";
    curl_scheme = "socks5h";
  } else {
    return fail("the proxy scheme \"" + text::to_valid_utf8(scheme) + "\" is not supported");
  }
  auto host = part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return fail("the value names no proxy host");
  // curl returns an IPv6 host in brackets; they are removed for proxy.host and put back for the
  // display text.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  proxy.host = *host;
  proxy.port = proxy.kind == Kind::Https ? 443 : 1080;
  if (auto port = part(url.get(), CURLUPART_PORT)) proxy.port = std::stoi(*port);
  // These fields are decoded ("p%40ss" becomes "p@ss"), while the URLs built below keep the
  // credentials encoded.
  proxy.user = part(url.get(), CURLUPART_USER, CURLU_URLDECODE).value_or("");
  proxy.password = part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");

  // From here the handle is edited to build the URLs, so the user's own parts must have been read
  // before. The port is written out even when it was defaulted, so that the URL and proxy.port
  // agree; path, query and fragment are dropped.
  curl_url_set(url.get(), CURLUPART_SCHEME, curl_scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  const std::string port = std::to_string(proxy.port);
  curl_url_set(url.get(), CURLUPART_PORT, port.c_str(), 0);
  curl_url_set(url.get(), CURLUPART_PATH, "", 0);
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  proxy.url = part(url.get(), CURLUPART_URL).value_or("");
  proxy.by_address_url = proxy.url;
  if (proxy.kind == Kind::Socks4 || proxy.kind == Kind::Socks5) {
    curl_url_set(url.get(), CURLUPART_SCHEME, proxy.kind == Kind::Socks4 ? "socks4" : "socks5",
                 CURLU_NON_SUPPORT_SCHEME);
    proxy.by_address_url = part(url.get(), CURLUPART_URL).value_or("");
  }
  // The port was split off earlier, so a colon left in the host means an IPv6 address.
  const bool v6 = proxy.host.find(':') != std::string::npos;
  proxy.display = curl_scheme + "://" + (v6 ? "[" + proxy.host + "]" : proxy.host) + ":" + port;
  return proxy;
}

Result<std::optional<Proxy>> for_scheme(std::string_view scheme) {
  std::optional<std::pair<std::string, std::string>> variable;
  if (scheme == "http") variable = first_set({"http_proxy"});
  if (scheme == "https") variable = first_set({"https_proxy", "HTTPS_PROXY"});
  // The fallback applies only when the scheme's own variable is unset or empty. One that is set
  // but does not parse is an error below, not a reason to try the next.
  if (!variable) variable = first_set({"all_proxy", "ALL_PROXY"});
  if (!variable) return std::optional<Proxy>();
  auto proxy = parse(variable->second);
  if (!proxy.ok()) return fail(variable->first + ": " + proxy.error());
  return std::optional<Proxy>(proxy.take_value());
}

std::string bypass_list() {
  auto variable = first_set({"no_proxy", "NO_PROXY"});
  return variable ? variable->second : std::string();
}

bool bypassed(std::string_view host, std::string_view list) {
  const std::string trimmed_list = text::trim(list);
  if (trimmed_list.empty()) return false;
  if (trimmed_list == "*") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto address = numeric(host);
  std::string_view rest = trimmed_list;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(", \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(", \t");
    std::string_view token = rest.substr(0, end);
    // The last token has no separator after it: end is npos, substr takes all that remains, and
    // the whole rest is removed so that the loop ends.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (token == "*") return true;
    if (address ? address_matches(*address, token) : name_matches(host, token)) return true;
  }
  return false;
}

Result<std::optional<Proxy>> for_request(std::string_view scheme, std::string_view host) {
  // The bypass list is consulted first, so a proxy variable that does not parse cannot fail a
  // request to a bypassed host.
  if (bypassed(host, bypass_list())) return std::optional<Proxy>();
  return for_scheme(scheme);
}

}  // namespace user_proxy
