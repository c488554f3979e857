// libcurl behind http::Client. Each exchange runs its own easy handle inside
// its own multi handle so the calling thread can poll for cancellation and
// silence between short waits instead of blocking inside curl.
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "platform/text.h"
#include "platform/trusted_authorities.h"
#include "platform/user_proxy.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

/// How long one wait for socket activity may last before the exchange checks
/// its cancellation and idle hooks again.
constexpr int kPollSliceMs = 25;
constexpr long kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

/// What the callbacks of one exchange share with the driving loop.
struct Exchange {
  const Request* request = nullptr;
  Clock::time_point last_activity = Clock::now();

  int pending_status = 0;  // status line of the response being read
  Headers pending_headers;
  bool head_done = false;
  ResponseHead head;

  std::string body;
  uint64_t body_bytes = 0;
  bool stopped_by_caller = false;
  bool too_large = false;
  bool cancelled = false;
  std::string refused_address;  // the last address the rule turned down
  std::optional<net::Refusal> refusal;  // why
  /// A redirect the request follows, seen in place of a final head: its
  /// status and Location, for the caller that follows it itself.
  int redirect_status = 0;
  std::string redirect_location;

  CURL* handle = nullptr;
  /// The user's proxy for this exchange, and the numeric addresses curl is
  /// pinned to for it: a connection to one of them is a connection to the
  /// proxy, whatever the rule says of its address.
  std::optional<user_proxy::Proxy> proxy;
  std::vector<std::pair<std::string, int>> proxy_addresses;
  /// Targets already judged behind the proxy ("host:port" and the verdict),
  /// so a name is resolved once per exchange.
  std::vector<std::pair<std::string, bool>> judged_targets;
  /// Sockets this exchange opened and has not closed, to find the one a
  /// request is about to go out on.
  std::vector<curl_socket_t> sockets;
};

bool is_followed_redirect(const Exchange& ex) {
  if (!ex.request->follow_redirects) return false;
  static constexpr std::array<int, 5> kFollowed{301, 302, 303, 307, 308};
  if (std::find(kFollowed.begin(), kFollowed.end(), ex.pending_status) == kFollowed.end()) return false;
  return std::any_of(ex.pending_headers.begin(), ex.pending_headers.end(),
                     [](const auto& h) { return h.first == "location"; });
}

int parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  auto space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  int status = 0;
  for (size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

/// Ends the head of one response; true unless the caller asked to stop.
bool finish_head(Exchange& ex) {
  const bool redirect = is_followed_redirect(ex);
  if (redirect) {
    ex.redirect_status = ex.pending_status;
    for (const auto& [name, value] : ex.pending_headers) {
      if (name == "location") ex.redirect_location = value;
    }
  }
  if (ex.pending_status < 200 || redirect) {
    ex.pending_headers.clear();
    return true;
  }
  ex.head_done = true;
  ex.head.status = ex.pending_status;
  ex.head.headers = std::move(ex.pending_headers);
  ex.pending_headers.clear();
  if (ex.request->on_head && !ex.request->on_head(ex.head)) {
    ex.stopped_by_caller = true;
    return false;
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  ex.last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (text::starts_with(line, "HTTP/")) {
    ex.pending_status = parse_status_line(line);
    ex.pending_headers.clear();
    return length;
  }
  if (line.empty()) return finish_head(ex) ? length : 0;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  ex.pending_headers.emplace_back(text::ascii_lower(line.substr(0, colon)), text::trim(line.substr(colon + 1)));
  return length;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  size_t length = size * count;
  ex.last_activity = Clock::now();
  // The body of a redirect that is followed is not the answer.
  if (!ex.head_done) return length;
  ex.body_bytes += length;
  if (ex.request->max_body_bytes != 0 && ex.body_bytes > ex.request->max_body_bytes) {
    ex.too_large = true;
    return 0;
  }
  if (ex.request->on_chunk) {
    if (!ex.request->on_chunk(std::string_view(data, length))) {
      ex.stopped_by_caller = true;
      return 0;
    }
    return length;
  }
  ex.body.append(data, length);
  return length;
}

/// The numeric address and port curl is about to connect to.
std::pair<std::string, int> address_of(const curl_sockaddr& address) {
  const auto* raw = reinterpret_cast<const sockaddr*>(&address.addr);
  if (address.family == AF_INET) {
    return {net::socket_address_text(raw), ntohs(reinterpret_cast<const sockaddr_in*>(raw)->sin_port)};
  }
  if (address.family == AF_INET6) {
    return {net::socket_address_text(raw), ntohs(reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port)};
  }
  return {"", 0};
}

/// The words of a refusal in the client's own (English) error text.
std::string_view refusal_words(net::Refusal why) {
  switch (why) {
    case net::Refusal::Internal: return net::peer_kind_text(net::PeerKind::Reserved);
    case net::Refusal::ThisMachine: return net::peer_kind_text(net::PeerKind::ThisMachine);
    case net::Refusal::Unresolved: return "its name does not resolve here, so where it leads cannot be checked";
    case net::Refusal::Unreadable: return "where it leads cannot be read";
  }
  return "";
}

void refuse(Exchange& ex, std::string address, net::Refusal why) {
  ex.refused_address = std::move(address);
  ex.refusal = why;
}

bool is_numeric_address(const std::string& host) {
  std::array<unsigned char, 16> bytes{};
  return ::inet_pton(AF_INET, host.c_str(), bytes.data()) == 1 || ::inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1;
}

struct TargetAddress {
  std::string host;  // without brackets or zone
  int port = 0;
};

/// Scheme, host and port of an absolute address as curl reads it (the
/// host in its ASCII form, without brackets); nothing when it does not
/// parse.
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* address) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || address == nullptr || curl_url_set(url.get(), CURLUPART_URL, address, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  std::optional<Origin> origin;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK &&
      curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = Origin{text::ascii_lower(scheme), host, std::atoi(port)};
    if (origin->host.size() >= 2 && origin->host.front() == '[') {
      origin->host = origin->host.substr(1, origin->host.size() - 2);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return origin;
}

/// Host and port of the address the exchange is at now (the first one, or
/// the redirect being followed), as curl reads it.
std::optional<TargetAddress> current_target(const Exchange& ex) {
  char* effective = nullptr;
  if (curl_easy_getinfo(ex.handle, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) {
    return std::nullopt;
  }
  auto origin = origin_of(effective);
  if (!origin) return std::nullopt;
  return TargetAddress{origin->host, origin->port};
}

/// How a target behind the user's proxy was judged: refused, or admitted
/// with the addresses that were checked, in the resolver's order (none for a
/// name that does not resolve here, admitted by a user_chosen rule as the
/// task's first peer).
struct TargetVerdict {
  bool admitted = false;
  std::vector<std::string> addresses;
  std::string refused_address;
  net::Refusal refusal = net::Refusal::Unreadable;
};

/// Judges a target behind the user's proxy on its numeric address, or on
/// every address its name resolves to here (one internal address is enough
/// to refuse: a name that answers both ways is not ours to trust).
TargetVerdict judge_target(const AddressRule& rule, const TargetAddress& target) {
  TargetVerdict verdict;
  if (is_numeric_address(target.host)) {
    const net::PeerKind kind = net::peer_kind(target.host, target.port);
    verdict.admitted = rule.admits(kind);
    verdict.addresses = {target.host};
    verdict.refused_address = target.host;
    verdict.refusal = net::refusal_of(kind);
    return verdict;
  }
  const std::vector<std::string> addresses = net::resolve_host(target.host);
  if (addresses.empty()) {
    verdict.admitted = rule.admits_unresolved();
    verdict.refused_address = target.host;
    verdict.refusal = net::Refusal::Unresolved;
    return verdict;
  }
  for (const std::string& ip : addresses) {
    const net::PeerKind kind = net::peer_kind(ip, target.port);
    if (rule.admits(kind)) continue;
    verdict.refused_address = ip;
    verdict.refusal = net::refusal_of(kind);
    return verdict;
  }
  verdict.admitted = true;
  verdict.addresses = addresses;
  return verdict;
}

/// Behind the user's proxy: whether the target the proxy is about to be
/// asked for passes the request's rule, judged on its numeric address or
/// on every address its name resolves to here (one internal address is
/// enough to refuse: which one the proxy would use is not ours to know).
bool admits_target(Exchange& ex) {
  auto target = current_target(ex);
  if (!target) {
    refuse(ex, "the requested address", net::Refusal::Unreadable);
    return false;
  }
  const std::string key = target->host + ":" + std::to_string(target->port);
  for (const auto& [judged, verdict] : ex.judged_targets) {
    if (judged == key) return verdict;
  }
  const TargetVerdict verdict = judge_target(ex.request->addresses, *target);
  if (!verdict.admitted) refuse(ex, verdict.refused_address, verdict.refusal);
  ex.judged_targets.emplace_back(key, verdict.admitted);
  return verdict.admitted;
}

bool is_proxy_address(const Exchange& ex, const std::string& ip, int port) {
  return ex.proxy && std::find(ex.proxy_addresses.begin(), ex.proxy_addresses.end(), std::make_pair(ip, port)) !=
                         ex.proxy_addresses.end();
}

/// Opens every socket of an exchange under its request's address rule: the
/// check sees the address actually connected to, after name resolution, so a
/// name cannot point somewhere else between check and use. A connection to
/// the user's proxy is judged by the target it will carry instead.
curl_socket_t open_checked_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& ex = *static_cast<Exchange*>(user);
  auto [ip, port] = address_of(*address);
  if (is_proxy_address(ex, ip, port)) {
    if (!admits_target(ex)) return CURL_SOCKET_BAD;
  } else if (const net::PeerKind kind = net::peer_kind(ip, port); !ex.request->addresses.admits(kind)) {
    refuse(ex, ip, net::refusal_of(kind));
    return CURL_SOCKET_BAD;
  }
  curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) ex.sockets.push_back(fd);
  return fd;
}

int close_socket(void* user, curl_socket_t fd) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.sockets.erase(std::remove(ex.sockets.begin(), ex.sockets.end(), fd), ex.sockets.end());
  return ::close(fd);
}

int local_port_of(curl_socket_t fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
  return -1;
}

/// Called once a connection is ready and before each request goes out on
/// it. A direct connection is judged again on what the kernel says it
/// reached; a connection to the proxy (perhaps kept from an earlier hop)
/// on the target this request is for.
int before_request(void* user, char* primary_ip, char*, int primary_port, int local_port) {
  auto& ex = *static_cast<Exchange*>(user);
  if (primary_ip != nullptr && is_proxy_address(ex, primary_ip, primary_port)) {
    return admits_target(ex) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }
  auto socket = std::find_if(ex.sockets.begin(), ex.sockets.end(),
                             [local_port](curl_socket_t fd) { return local_port_of(fd) == local_port; });
  auto peer = socket != ex.sockets.end() ? net::connected_peer(*socket) : std::nullopt;
  if (!peer) {
    refuse(ex, primary_ip != nullptr ? primary_ip : "the peer", net::Refusal::Unreadable);
    return CURL_PREREQFUNC_ABORT;
  }
  if (ex.request->addresses.admits(peer->kind)) return CURL_PREREQFUNC_OK;
  refuse(ex, peer->ip, net::refusal_of(peer->kind));
  return CURL_PREREQFUNC_ABORT;
}

/// The way one exchange goes. Straight to its peers: curl follows the
/// redirects and the rule judges every connection at its socket. Or one hop
/// of a request under the user's proxy variables, whose redirects the caller
/// follows: with `proxy` set its target was judged before (`address`: the
/// numeric address the check passed, none for a hop asked for by name: the
/// user's own, or one that does not resolve here and was admitted as the
/// user's first peer), without it the hop goes straight to its
/// peer (the bypass list named its host).
struct Route {
  bool curl_follows = true;
  std::optional<user_proxy::Proxy> proxy;
  std::optional<TargetAddress> target;
  std::optional<std::string> address;
};

std::string bracketed(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip; }

/// What curl is asked for on a route.
struct RoutedRequest {
  std::string url;
  std::optional<std::string> host_header;  // "Host: ..." to add
};

/// `url` with its host replaced by the numeric `address`, and the Host
/// header it then needs; nothing when the address cannot be put in.
std::optional<RoutedRequest> by_address(const std::string& url, const std::string& address) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  std::string host_text;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK && host != nullptr) {
    host_text = host;
  }
  curl_free(host);
  // The port as written; the default one is left out of the header.
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port != nullptr) {
    host_text += ":" + std::string(port);
  }
  curl_free(port);
  if (host_text.empty() || curl_url_set(parsed.get(), CURLUPART_HOST, bracketed(address).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* rewritten = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &rewritten, 0) != CURLUE_OK || rewritten == nullptr) {
    return std::nullopt;
  }
  RoutedRequest routed{rewritten, "Host: " + host_text};
  curl_free(rewritten);
  return routed;
}

/// Hands curl the route's proxy, or none at all (nothing in the process
/// environment may route around the rule), and pins the proxy's own name to
/// its addresses, so the connection this client recognises as the proxy is
/// the one curl makes. Without a route address the proxy is asked for the
/// target's name (the user's own, or one that does not resolve here). With
/// one, the target is asked for by that checked address, never by its name,
/// which the proxy would resolve again and may get another answer for:
/// plain http through an HTTP proxy as an absolute-form request to that
/// address with the name in the Host header; otherwise (CONNECT, SOCKS) the
/// connection is made to that address while TLS still names the host (its
/// SNI, and the certificate checked against the name). Fails when the
/// address cannot be put in.
Result<RoutedRequest> set_route(CURL* easy, const Request& request, const Route& route, Exchange& ex,
                                curl_slist*& pins, curl_slist*& connect_to) {
  RoutedRequest routed{request.url, std::nullopt};
  ex.proxy = route.proxy;
  if (!ex.proxy) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    return routed;
  }
  std::vector<std::string> addresses = is_numeric_address(ex.proxy->host)
                                           ? std::vector<std::string>{ex.proxy->host}
                                           : net::resolve_host(ex.proxy->host);
  // A proxy name that does not resolve leaves nothing to recognise; curl
  // fails to resolve it too, and any connection it might make meanwhile is
  // judged as a direct one.
  for (const std::string& ip : addresses) ex.proxy_addresses.emplace_back(ip, ex.proxy->port);
  if (!is_numeric_address(ex.proxy->host) && !addresses.empty()) {
    std::string pin = ex.proxy->host + ":" + std::to_string(ex.proxy->port) + ":";
    for (size_t i = 0; i < addresses.size(); ++i) {
      if (i > 0) pin += ",";
      pin += bracketed(addresses[i]);
    }
    pins = curl_slist_append(pins, pin.c_str());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, pins);
  }
  // The bypass list was applied when the route was chosen.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (route.target) {
    ex.judged_targets.emplace_back(route.target->host + ":" + std::to_string(route.target->port), true);
  }
  if (!route.address) {
    curl_easy_setopt(easy, CURLOPT_PROXY, ex.proxy->url.c_str());
    return routed;
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, ex.proxy->by_address_url.c_str());
  const bool http_proxy = ex.proxy->kind == user_proxy::Kind::Http || ex.proxy->kind == user_proxy::Kind::Https;
  auto origin = origin_of(request.url.c_str());
  if (http_proxy && origin && origin->scheme == "http") {
    auto rewritten = by_address(request.url, *route.address);
    if (!rewritten) return fail("the checked address cannot be put in the request");
    ex.judged_targets.emplace_back(*route.address + ":" + std::to_string(origin->port), true);
    return *rewritten;
  }
  // Any host and port of this hop (it has one) is reached at the address.
  const std::string entry = "::" + bracketed(*route.address) + ":" + std::to_string(route.target->port);
  connect_to = curl_slist_append(connect_to, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
  return routed;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (ex.request->cancelled && ex.request->cancelled()) {
    ex.cancelled = true;
    return 1;
  }
  return 0;
}

/// The URL as an error text may show it: no user info, query or fragment,
/// since those may carry credentials.
std::string url_for_display(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return text::to_valid_utf8(out);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

bool is_tls_failure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

FailureKind kind_of(CURLcode code, const Exchange& ex) {
  if (ex.cancelled) return FailureKind::Cancelled;
  if (ex.too_large) return FailureKind::TooLarge;
  // A TLS handshake that fails, the peer's certificate included, leaves no
  // connection to talk over: to a caller it is a failed connection.
  if (is_tls_failure(code)) return FailureKind::Connect;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return FailureKind::InvalidRequest;
    default:
      // Once the head has come, what fails is reading or decoding the body
      // (a cut stream, a reset, a broken compressed encoding).
      return ex.head_done ? FailureKind::Body : FailureKind::Transport;
  }
}

ConnectStep connect_step_of(CURLcode code) {
  if (is_tls_failure(code)) return ConnectStep::Tls;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return ConnectStep::Resolve;
    case CURLE_COULDNT_CONNECT: return ConnectStep::Reach;
    default: return ConnectStep::Unknown;
  }
}

Error transfer_error(const Request& request, std::string_view detail) {
  return fail("error sending request to " + url_for_display(request.url) + ": " + std::string(detail));
}

class Failure {
 public:
  Failure(TransferInfo* info, const Request& request) : info_(info), request_(request) {}
  Error operator()(FailureKind kind, std::string_view detail) const {
    if (info_ != nullptr) info_->failure = kind;
    return transfer_error(request_, detail);
  }

 private:
  TransferInfo* info_;
  const Request& request_;
};

/// Applies the options every exchange shares: security first.
void set_common_options(CURL* easy, const std::string& user_agent) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // Verification stays on; the variables only say whom to trust.
  trusted_authorities::apply(easy);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
}

void set_method_and_body(CURL* easy, const Request& request, curl_mime* mime) {
  if (mime != nullptr) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    return;
  }
  if (request.method == "GET" && request.body.empty()) return;
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.method == "POST" || !request.body.empty()) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }
  if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

Result<std::unique_ptr<curl_mime, MimeDeleter>> build_mime(CURL* easy, const Request& request) {
  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (request.multipart.empty()) return mime;
  mime.reset(curl_mime_init(easy));
  if (!mime) return fail("could not build the multipart body");
  for (const auto& part : request.multipart) {
    curl_mimepart* field = curl_mime_addpart(mime.get());
    curl_mime_name(field, part.name.c_str());
    if (!part.file_path.empty()) {
      if (curl_mime_filedata(field, part.file_path.c_str()) != CURLE_OK) {
        return fail("could not read " + text::to_valid_utf8(part.file_path));
      }
    } else {
      curl_mime_data(field, part.data.data(), part.data.size());
    }
    if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
    if (part.content_type) curl_mime_type(field, part.content_type->c_str());
  }
  return mime;
}

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::iequals_ascii(key, name)) return value;
  }
  return std::nullopt;
}

/// The request's headers for curl, with `host_line` ("Host: ...") added
/// unless the caller set a Host header of its own.
std::unique_ptr<curl_slist, SlistDeleter> build_headers(const Request& request,
                                                        const std::optional<std::string>& host_line) {
  curl_slist* list = nullptr;
  // curl would otherwise pause larger bodies for a "100 Continue" round trip.
  list = curl_slist_append(list, "Expect:");
  if (host_line && !find_header(request.headers, "host")) list = curl_slist_append(list, host_line->c_str());
  for (const auto& [name, value] : request.headers) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  return std::unique_ptr<curl_slist, SlistDeleter>(list);
}

/// Drives the transfer until it ends, the caller stops it, or a hook abandons
/// it. Returns the curl result (CURLE_OK when stopped by the caller).
CURLcode drive(CURLM* multi, Exchange& ex) {
  const Request& request = *ex.request;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    if (running == 0) return CURLE_OK;
    if (request.cancelled && request.cancelled()) {
      ex.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (request.idle_timeout.count() > 0 && Clock::now() - ex.last_activity > request.idle_timeout) {
      return CURLE_OPERATION_TIMEDOUT;
    }
    curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
  }
}

bool idle_expired(const Exchange& ex) {
  return ex.request->idle_timeout.count() > 0 && Clock::now() - ex.last_activity > ex.request->idle_timeout;
}

/// What one exchange ended with: the final response, or a redirect the
/// request follows that its caller is to follow (a hop of a proxied
/// request).
struct ExchangeAnswer {
  std::optional<Response> response;
  int redirect_status = 0;
  std::string redirect_location;
};

/// Whether the user's proxy answered that it could not reach the target it
/// was asked for (a CONNECT answered with a failure status, a SOCKS reply
/// saying so), rather than the exchange failing anywhere else.
bool proxy_could_not_reach(CURL* handle) {
  long connect_code = 0;
  if (curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connect_code) == CURLE_OK && connect_code != 0 &&
      connect_code / 100 != 2) {
    return true;
  }
  long proxy_error = CURLPX_OK;
  if (curl_easy_getinfo(handle, CURLINFO_PROXY_ERROR, &proxy_error) != CURLE_OK) return false;
  switch (proxy_error) {
    case CURLPX_REQUEST_FAILED:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
      return true;
    default:
      return false;
  }
}

/// Runs one exchange of `request` on `route` to its end. Error texts name
/// `failure`'s request (the caller's, not a hop's). With `proxy_missed`,
/// says on a failure whether the user's proxy could not reach the address
/// it was asked for (proxy_could_not_reach).
Result<ExchangeAnswer> run_exchange(const Request& request, const Route& route, const std::string& user_agent,
                                    TransferInfo* info, const Failure& failure, bool* proxy_missed = nullptr) {
  if (info != nullptr) *info = TransferInfo{};
  // Declared before the handles, so it outlives them: closing the multi
  // handle closes its kept connections through the exchange's callbacks.
  Exchange ex;
  ex.request = &request;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  std::unique_ptr<curl_slist, SlistDeleter> pins;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return failure(FailureKind::Transport, "could not create a transfer");

  CURL* handle = easy.get();
  ex.handle = handle;
  set_common_options(handle, user_agent);
  curl_slist* raw_pins = nullptr;
  curl_slist* raw_connect_to = nullptr;
  auto routed = set_route(handle, request, route, ex, raw_pins, raw_connect_to);
  pins.reset(raw_pins);
  connect_to.reset(raw_connect_to);
  if (!routed.ok()) return failure(FailureKind::InvalidRequest, routed.error());
  curl_easy_setopt(handle, CURLOPT_URL, routed->url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, route.curl_follows && request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body_bytes);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &ex);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, before_request);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &ex);

  auto mime = build_mime(handle, request);
  if (!mime.ok()) return failure(FailureKind::InvalidRequest, mime.error());
  auto header_list = build_headers(request, routed->host_header);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  set_method_and_body(handle, request, mime->get());

  curl_multi_add_handle(multi.get(), handle);
  CURLcode code = drive(multi.get(), ex);
  curl_multi_remove_handle(multi.get(), handle);

  if (ex.stopped_by_caller) code = CURLE_OK;
  if (code != CURLE_OK && proxy_missed != nullptr) *proxy_missed = proxy_could_not_reach(handle);
  if (code != CURLE_OK) {
    FailureKind kind = kind_of(code, ex);
    if (kind == FailureKind::Cancelled) return failure(kind, kCancelledText);
    if (kind == FailureKind::TooLarge) {
      return failure(kind, "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
    }
    if (ex.refusal && (code == CURLE_COULDNT_CONNECT || code == CURLE_ABORTED_BY_CALLBACK)) {
      if (info != nullptr) {
        info->refused_address = ex.refused_address;
        info->refusal = ex.refusal;
      }
      return failure(FailureKind::AddressRefused, "connecting to " + ex.refused_address + " is not allowed (" +
                                                      std::string(refusal_words(*ex.refusal)) + ")");
    }
    if (code == CURLE_OPERATION_TIMEDOUT && idle_expired(ex)) {
      return failure(FailureKind::IdleTimeout,
                     "no data received for " + std::to_string(request.idle_timeout.count()) + " ms");
    }
    std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data()) : curl_easy_strerror(code);
    if (info != nullptr && kind == FailureKind::Connect) info->connect_step = connect_step_of(code);
    if (is_tls_failure(code) && trusted_authorities::issuer_unknown(handle)) {
      // curl's words ("unable to get local issuer certificate") name
      // neither the cause nor the way out.
      detail += " (" + trusted_authorities::unknown_issuer_hint() + ")";
      if (info != nullptr) info->issuer_unknown = true;
    }
    return failure(kind, detail);
  }
  ExchangeAnswer answer;
  if (!ex.head_done) {
    if (!route.curl_follows && ex.redirect_status != 0) {
      answer.redirect_status = ex.redirect_status;
      answer.redirect_location = std::move(ex.redirect_location);
      return answer;
    }
    return failure(FailureKind::Transport, "the peer sent no response");
  }

  Response response;
  response.status = ex.head.status;
  response.headers = std::move(ex.head.headers);
  response.body = std::move(ex.body);
  char* effective = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    response.effective_url = effective;
  }
  char* remote = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &remote) == CURLE_OK && remote != nullptr) {
    response.remote_address = remote;
  }
  long remote_port = 0;
  if (curl_easy_getinfo(handle, CURLINFO_PRIMARY_PORT, &remote_port) == CURLE_OK) {
    response.remote_port = static_cast<int>(remote_port);
  }
  answer.response = std::move(response);
  return answer;
}

/// Whether the user's variables name a proxy for either scheme, or one that
/// does not parse: then every hop of a request is routed here, so each one
/// that goes through the proxy is judged and pinned on its own.
bool user_proxy_named() {
  for (const char* scheme : {"http", "https"}) {
    auto proxy = user_proxy::for_scheme(scheme);
    if (!proxy.ok() || proxy->has_value()) return true;
  }
  return false;
}

/// `location` read against `base` as curl reads a redirect's Location
/// (spaces and other unsafe bytes encoded); nothing when it does not parse.
std::optional<std::string> redirect_target(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* joined = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &joined, 0) != CURLUE_OK || joined == nullptr) return std::nullopt;
  std::string out(joined);
  curl_free(joined);
  return out;
}

/// The next hop of `hop` after a redirect with `status`, as curl makes it
/// by default: 303 turns anything but HEAD into a GET without a body, 301
/// and 302 turn a POST into one, 307 and 308 keep method and body; the
/// Authorization and Cookie headers go only to the origin the request
/// started at.
void follow(Request& hop, int status, const std::optional<Origin>& first) {
  const bool to_get = (status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST");
  if (to_get) {
    hop.method = "GET";
    hop.body.clear();
    hop.multipart.clear();
  }
  if (first && origin_of(hop.url.c_str()) == first) return;
  std::erase_if(hop.headers, [](const auto& header) {
    return text::iequals_ascii(header.first, "authorization") || text::iequals_ascii(header.first, "cookie");
  });
}

/// A request under the user's proxy variables, one hop at a time: each hop
/// goes through the proxy the variables name for its scheme and host (or
/// straight to its peer when the bypass list names it), its target judged
/// by the rule and handed to the proxy by the name the user gave, or else
/// as the address that was checked (NamedBy).
Result<Response> send_hop_by_hop(const Request& request, const std::string& user_agent, TransferInfo* info,
                                 const Failure& failure) {
  Request hop = request;
  const std::optional<Origin> first = origin_of(request.url.c_str());
  std::optional<Clock::time_point> deadline;
  if (request.total_timeout.count() > 0) deadline = Clock::now() + request.total_timeout;
  for (long redirects = 0;; ++redirects) {
    Route route;
    route.curl_follows = false;
    std::vector<std::string> addresses;
    if (auto origin = origin_of(hop.url.c_str())) {
      auto proxy = user_proxy::for_request(origin->scheme, origin->host);
      if (!proxy.ok()) return failure(FailureKind::InvalidRequest, proxy.error());
      if (*proxy) {
        const TargetAddress target{origin->host, origin->port};
        const TargetVerdict verdict = judge_target(request.addresses, target);
        if (!verdict.admitted) {
          if (info != nullptr) {
            info->refused_address = verdict.refused_address;
            info->refusal = verdict.refusal;
          }
          return failure(FailureKind::AddressRefused, "connecting to " + verdict.refused_address +
                                                          " is not allowed (" +
                                                          std::string(refusal_words(verdict.refusal)) + ")");
        }
        route.proxy = std::move(*proxy);
        route.target = target;
        // The name the user gave goes to the proxy as given; anything else
        // (a redirect elsewhere, a target from outside) as the address
        // that was checked.
        const bool by_name = request.named_by == NamedBy::User && first &&
                             text::iequals_ascii(first->host, origin->host) && route.proxy->resolves_names;
        if (!by_name) addresses = verdict.addresses;
      }
    }  // else curl reports the address it cannot read
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return failure(FailureKind::Timeout,
                       "Operation timed out after " + std::to_string(request.total_timeout.count()) + " milliseconds");
      }
      hop.total_timeout = left;
    }
    // The addresses the check passed, in turn, while the proxy says it could
    // not reach one (a name with an IPv6 address the proxy cannot use).
    // A request forwarded in absolute form gets its answer from the proxy
    // whatever it is, so only its first address is tried.
    Result<ExchangeAnswer> attempt = fail("");
    for (size_t i = 0; i == 0 || i < addresses.size(); ++i) {
      if (!addresses.empty()) route.address = addresses[i];
      bool missed = false;
      attempt = run_exchange(hop, route, user_agent, info, failure, &missed);
      if (attempt.ok() || !missed) break;
    }
    auto answer = TRY(std::move(attempt));
    if (answer.response) {
      answer.response->effective_url = hop.url;
      return std::move(*answer.response);
    }
    if (redirects == kMaxRedirects) {
      return failure(FailureKind::Transport, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
    }
    auto next = redirect_target(hop.url, answer.redirect_location);
    auto next_origin = next ? origin_of(next->c_str()) : std::nullopt;
    if (!next_origin) return failure(FailureKind::InvalidRequest, "the redirect's address cannot be read");
    if (next_origin->scheme != "http" && next_origin->scheme != "https") {
      return failure(FailureKind::InvalidRequest,
                     "Protocol \"" + next_origin->scheme + "\" not supported or disabled in libcurl");
    }
    hop.url = std::move(*next);
    follow(hop, answer.redirect_status, first);
  }
}

}  // namespace

AddressRule AddressRule::public_only() { return AddressRule(true); }
AddressRule AddressRule::user_chosen() { return AddressRule(false); }

bool AddressRule::admits(const std::string& ip, int port) const { return admits(net::peer_kind(ip, port)); }

bool AddressRule::admits(net::PeerKind kind) const {
  const bool internal = kind != net::PeerKind::Public;
  if (public_only_) return !internal;
  Start start = Start::Unknown;
  start_->compare_exchange_strong(start, internal ? Start::Internal : Start::Public);
  // compare_exchange leaves the earlier decision in `start` when there was one.
  if (start == Start::Unknown) return true;
  return start == Start::Internal || !internal;
}

bool AddressRule::admits_unresolved() const {
  if (public_only_) return false;
  Start start = Start::Unknown;
  return start_->compare_exchange_strong(start, Start::Public);
}

std::optional<std::string> ResponseHead::header(std::string_view name) const { return find_header(headers, name); }
std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

Request& Request::json_body(const json& value) {
  body = jsonx::dump(value);
  return header("Content-Type", "application/json");
}

Request& Request::json_body(const sorted_json& value) {
  body = jsonx::dump(value);
  return header("Content-Type", "application/json");
}

Request& Request::form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  body.clear();
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body.push_back('&');
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  return header("Content-Type", "application/x-www-form-urlencoded");
}

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }

Result<std::shared_ptr<Client>> Client::create(std::string user_agent) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return fail(std::string("could not initialise libcurl: ") + curl_easy_strerror(init_result));
  return std::shared_ptr<Client>(new Client(std::move(user_agent)));
}

Result<Response> Client::send(const Request& request, TransferInfo* info) const {
  Failure failure(info, request);
  if (info != nullptr) *info = TransferInfo{};
  if (user_proxy_named()) return send_hop_by_hop(request, user_agent_, info, failure);
  auto answer = TRY(run_exchange(request, Route{}, user_agent_, info, failure));
  return std::move(*answer.response);
}

std::optional<std::string_view> reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase ? *phrase : "<unknown status code>");
}

}  // namespace http
