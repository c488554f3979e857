// Reading curl's addresses, resolving their hosts and checking every address.
#include "skills/builtins/curl_targets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "i18n/catalogue.h"
#include "platform/net_address.h"
#include "platform/text.h"

namespace skills::builtins {

namespace {

struct Target {
  std::string host;
  int port = 80;
};

std::mutex rule_mutex;
std::optional<CurlAddressRule> test_rule;

Result<std::vector<std::string>> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (code != 0) return fail(::gai_strerror(code));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  if (addresses.empty()) return fail(::gai_strerror(EAI_NONAME));
  return addresses;
}

CurlAddressRule current_rule() {
  std::lock_guard lock(rule_mutex);
  if (test_rule) return *test_rule;
  return system_curl_address_rule();
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

bool is_numeric_address(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The host and port curl reads from an address ("scheme://[user@]host[:port]
// [/...]", or the same without a scheme, which curl takes as http). The
// readings where a careless parser and curl could differ (a second "@", a
// host with a backslash or percent-encoding, brackets, a final dot) are not
// guessed at but refused.
std::optional<Target> read_target(std::string_view address) {
  Target target;
  std::string_view rest = address;
  if (size_t scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    if (text::ascii_lower(rest.substr(0, scheme_end)) == "https") target.port = 443;
    rest = rest.substr(scheme_end + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::count(authority.begin(), authority.end(), '@') > 1) return std::nullopt;
  if (size_t at = authority.find('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    if (!port.empty()) {
      if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
      target.port = std::stoi(std::string(port));
      if (target.port < 1 || target.port > 65535) return std::nullopt;
    }
  }
  // A final dot names the same host under another spelling, which a check
  // by name would not match.
  if (host.empty() || host.back() == '.' || !std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  target.host = text::ascii_lower(host);
  return target;
}

Error internal_error(const std::string& host, const std::string& address, bool is_zh) {
  std::string text = i18n::format_with_text(is_zh, "skills.shell.curlInternalAddress", "host", host);
  return fail(i18n::replace_placeholder(text, "{address}", address));
}

}  // namespace

CurlAddressRule system_curl_address_rule() {
  return {system_resolve, [](const std::string& ip) { return net::is_internal_address(ip); }};
}

void set_curl_address_rule_for_testing(std::optional<CurlAddressRule> rule) {
  std::lock_guard lock(rule_mutex);
  test_rule = std::move(rule);
}

Status check_curl_addresses(const std::vector<std::string>& addresses, bool is_zh) {
  const CurlAddressRule rule = current_rule();
  for (const std::string& address : addresses) {
    auto target = read_target(address);
    if (!target) return fail(i18n::format_with_text(is_zh, "skills.shell.curlUncheckedHost", "address", address));
    if (is_numeric_address(target->host)) {
      if (rule.is_internal(target->host)) return internal_error(target->host, target->host, is_zh);
      continue;
    }
    auto resolved = rule.resolve(target->host);
    if (!resolved.ok()) {
      std::string text = i18n::format_with_text(is_zh, "skills.shell.curlUnresolved", "host", target->host);
      return fail(i18n::replace_placeholder(text, "{reason}", resolved.error()));
    }
    // One internal address among several is enough: curl could pick it.
    for (const std::string& ip : resolved.value()) {
      if (rule.is_internal(ip)) return internal_error(target->host, ip, is_zh);
    }
  }
  return {};
}

}  // namespace skills::builtins
