// The checking HTTP proxy of a confined run that may use the network.
#include "sandbox/egress_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/user_proxy.h"

namespace egress_proxy {

namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<int64_t>(0, left));
}

// Waits until `fd` is ready for `events` or `stop` fires; false on stop or
// time-out.
bool wait_for(int fd, short events, int stop, Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    int ready = ::poll(fds, 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[1].revents != 0) return false;
    return true;
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An answer whose body is `body` (the status line's text when empty).
void answer(int fd, std::string_view status, std::string_view body = {}) {
  const std::string shown = std::string(body.empty() ? status : body) + "\n";
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(shown.size()) + "\r\n\r\n" + shown;
  send_all(fd, text);
}

// Where a request goes and what to send the peer first.
struct Target {
  std::string host;  // a name or a numeric address, without brackets
  int port = 0;
  bool tunnel = false;       // CONNECT: answer 200, then relay
  std::string first_bytes;   // the request as the peer is to get it
  std::string head;          // absolute form only: the request head as received
  std::string rest;          // absolute form only: what came after the head
  std::string method;        // absolute form only: the request line's parts
  std::string path;          //   (the path in origin form)
  std::string version;
};

// "host:port", the host in brackets when it is an IPv6 address.
bool split_authority(std::string_view authority, int default_port, Target& target) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of("@/ \t") != std::string_view::npos) return false;
  target.host = std::string(host);
  target.port = default_port;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    target.port = std::stoi(std::string(port));
  }
  return target.port > 0 && target.port <= 65535;
}

// Reads the request head and says where it goes; nullopt for a request this
// proxy does not take.
std::optional<Target> read_target(const std::string& head, const std::string& rest) {
  size_t line_end = head.find("\r\n");
  std::string_view line = std::string_view(head).substr(0, line_end);
  size_t first_space = line.find(' ');
  size_t last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || last_space == first_space) return std::nullopt;
  std::string_view method = line.substr(0, first_space);
  std::string_view uri = line.substr(first_space + 1, last_space - first_space - 1);
  std::string_view version = line.substr(last_space + 1);
  Target target;
  if (method == "CONNECT") {
    if (!split_authority(uri, 0, target)) return std::nullopt;
    target.tunnel = true;
    target.first_bytes = rest;
    return target;
  }
  constexpr std::string_view kScheme = "http://";
  if (uri.size() <= kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), uri.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  std::string_view after = uri.substr(kScheme.size());
  size_t path_start = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, path_start);
  std::string path = path_start == std::string_view::npos ? "/" : std::string(after.substr(path_start));
  if (path[0] != '/') path = "/" + path;
  if (!split_authority(authority, 80, target)) return std::nullopt;
  target.first_bytes = std::string(method) + " " + path + " " + std::string(version) +
                       head.substr(line_end) + rest;
  target.head = head;
  target.rest = rest;
  target.method = std::string(method);
  target.path = path;
  target.version = std::string(version);
  return target;
}

enum class Check { Public, Refused, Unresolved };

// The socket address of a numeric address text and a port.
std::optional<sockaddr_storage> socket_address(const std::string& ip, int port) {
  sockaddr_storage address{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return address;
  }
  return std::nullopt;
}

// The checked addresses of the target: every one public, or none at all
// (one internal address is enough to refuse: which one a client would get
// is not ours to guess). `kind` says why a target was refused. Whatever is
// done with the target from here on is done with these addresses, never
// with its name again.
Check checked_addresses(const Target& target, std::vector<sockaddr_storage>& out, net::PeerKind& kind,
                        std::string& refused) {
  kind = net::PeerKind::Public;
  for (const std::string& text : net::resolve_host(target.host)) {
    if (auto judged = net::peer_kind(text, target.port); judged != net::PeerKind::Public) {
      kind = judged;
      if (refused.empty()) refused = text;
    }
    if (auto address = socket_address(text, target.port)) out.push_back(*address);
  }
  if (kind == net::PeerKind::Public) return out.empty() ? Check::Unresolved : Check::Public;
  out.clear();
  return Check::Refused;
}

// A connection made, or why none was.
struct Connection {
  Fd fd;
  std::optional<net::PeerKind> refused;  // the connected peer turned out internal
  std::string address;                   // which peer that was
};

// Connects to the first address that answers. With `recheck`, the connected
// socket is judged again before it is used: what the kernel says it reached
// must be public too (an address this machine gained since its interfaces
// were read, a peer that is this machine).
Connection connect_to(const std::vector<sockaddr_storage>& addresses, int stop, bool recheck) {
  for (const auto& address : addresses) {
    Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) continue;
    const socklen_t length = address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
      continue;
    }
    if (!wait_for(fd.get(), POLLOUT, stop, Clock::now() + kConnectTimeout)) continue;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) continue;
    if (recheck) {
      auto peer = net::connected_peer(fd.get());
      const std::string tried = net::socket_address_text(reinterpret_cast<const sockaddr*>(&address));
      if (!peer) return {Fd(), net::PeerKind::Reserved, tried};
      if (peer->kind != net::PeerKind::Public) return {Fd(), peer->kind, peer->ip};
    }
    return {std::move(fd), std::nullopt, {}};
  }
  return {Fd(), std::nullopt, {}};
}

// The addresses of the user's proxy: the user's own choice, not judged.
std::vector<sockaddr_storage> proxy_addresses(const user_proxy::Proxy& proxy) {
  std::vector<sockaddr_storage> out;
  for (const std::string& text : net::resolve_host(proxy.host)) {
    if (auto address = socket_address(text, proxy.port)) out.push_back(*address);
  }
  return out;
}

// Reads exactly `size` bytes before the deadline.
bool read_exactly(int fd, size_t size, std::string& out, int stop, Clock::time_point deadline) {
  out.clear();
  char buffer[512];
  while (out.size() < size) {
    if (!wait_for(fd, POLLIN, stop, deadline)) return false;
    ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    out.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// Reads a response head; what came after it is left in `rest`.
bool read_head(int fd, std::string& head, std::string& rest, int stop, Clock::time_point deadline) {
  std::string received;
  char buffer[4096];
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (received.size() >= kMaxHeadBytes || !wait_for(fd, POLLIN, stop, deadline)) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    received.append(buffer, static_cast<size_t>(n));
    end = received.find("\r\n\r\n");
  }
  head = received.substr(0, end + 4);
  rest = received.substr(end + 4);
  return true;
}

std::string basic_credentials(const user_proxy::Proxy& proxy) {
  const std::string plain = proxy.user + ":" + proxy.password;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  encoded.resize(static_cast<size_t>(std::max(length, 0)));
  return "Basic " + encoded;
}

std::string authority_of(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool status_is_success(std::string_view head) {
  // "HTTP/1.1 200 Connection established"
  size_t space = head.find(' ');
  return space != std::string_view::npos && head.size() > space + 1 && head[space + 1] == '2';
}

// The request head of an absolute-form request as the user's HTTP proxy is
// to get it: addressed to `ip`, the address that was checked, with the
// target's name in the Host header (the child's own, or one made from the
// request line), its own hop-by-hop headers dropped, the user's credentials
// for the proxy added, and the connection closed after one answer.
std::string head_for_proxy(const Target& target, const user_proxy::Proxy& proxy, const std::string& ip) {
  std::string_view head = target.head;
  const size_t line_end = head.find("\r\n");
  const bool v6 = ip.find(':') != std::string::npos;
  const std::string address = target.port == 80 ? (v6 ? "[" + ip + "]" : ip) : authority_of(ip, target.port);
  std::string out = target.method + " http://" + address + target.path + " " + target.version + "\r\n";
  bool has_host = false;
  std::string_view lines = head.substr(line_end + 2);
  while (!lines.empty()) {
    const size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
    if (line.empty()) continue;
    const std::string name = text::ascii_lower(text::trim(line.substr(0, line.find(':'))));
    if (name == "proxy-authorization" || name == "proxy-connection" || name == "connection" || name == "keep-alive") {
      continue;
    }
    has_host = has_host || name == "host";
    out.append(line).append("\r\n");
  }
  if (!has_host) {
    const bool v6 = target.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + target.host + "]" : target.host;
    out += "Host: " + (target.port == 80 ? host : host + ":" + std::to_string(target.port)) + "\r\n";
  }
  if (!proxy.user.empty()) out += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How much of what a client sends belongs to the body of its first request:
// the Content-Length, or a chunked body to its last chunk and trailer. What
// follows (a second request) is never passed to the user's proxy.
class RequestBody {
 public:
  // Nothing for a head whose body length cannot be told.
  static std::optional<RequestBody> of(std::string_view head) {
    RequestBody body;
    bool has_length = false;
    std::string_view lines = head.substr(head.find("\r\n") + 2);
    while (!lines.empty()) {
      const size_t end = lines.find("\r\n");
      std::string_view line = lines.substr(0, end);
      lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = text::ascii_lower(line.substr(0, colon));
      const std::string value = text::ascii_lower(text::trim(line.substr(colon + 1)));
      if (name == "transfer-encoding") {
        if (value != "chunked") return std::nullopt;
        body.state_ = State::ChunkSize;
      } else if (name == "content-length") {
        if (has_length || value.empty() || value.size() > 15 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return std::nullopt;
        }
        has_length = true;
        body.left_ = std::stoull(value);
      }
    }
    if (body.state_ == State::ChunkSize && has_length) return std::nullopt;
    if (body.state_ != State::ChunkSize) body.state_ = body.left_ == 0 ? State::Done : State::Data;
    return body;
  }

  bool done() const { return state_ == State::Done; }

  // How many of `bytes` (the next ones the client sent) belong to the body.
  size_t take(std::string_view bytes) {
    size_t used = 0;
    while (used < bytes.size() && state_ != State::Done) {
      const char c = bytes[used];
      switch (state_) {
        case State::Data: {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - used));
          used += n;
          left_ -= n;
          if (left_ == 0) state_ = chunked_ ? State::ChunkEnd : State::Done;
          continue;
        }
        case State::ChunkSize:
          chunked_ = true;
          ++used;
          if (c == '\n') {
            state_ = size_ == 0 ? State::Trailer : State::Data;
            left_ = size_;
            size_ = 0;
            in_extension_ = false;
            line_empty_ = true;
          } else if (int digit = hex_value(c); !in_extension_ && digit >= 0 && size_ < (uint64_t{1} << 56)) {
            size_ = size_ * 16 + static_cast<uint64_t>(digit);
          } else if (c != '\r') {
            in_extension_ = true;
          }
          continue;
        case State::ChunkEnd:
          ++used;
          if (c == '\n') state_ = State::ChunkSize;
          continue;
        case State::Trailer:
          ++used;
          if (c == '\n') {
            if (line_empty_) state_ = State::Done;
            line_empty_ = true;
          } else if (c != '\r') {
            line_empty_ = false;
          }
          continue;
        case State::Done:
          break;
      }
    }
    return used;
  }

 private:
  enum class State { Data, ChunkSize, ChunkEnd, Trailer, Done };
  State state_ = State::Data;
  uint64_t left_ = 0;
  uint64_t size_ = 0;
  bool chunked_ = false;
  bool in_extension_ = false;
  bool line_empty_ = true;
};

// SOCKS 5 CONNECT to a numeric address (IPv4 or IPv6).
bool socks5_connect(int fd, const std::string& ip, int port, const user_proxy::Proxy& proxy, int stop) {
  const auto deadline = Clock::now() + kConnectTimeout;
  const bool with_password = !proxy.user.empty();
  std::string greeting = with_password ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  std::string reply;
  if (!send_all(fd, greeting) || !read_exactly(fd, 2, reply, stop, deadline) || reply[0] != 5) return false;
  if (with_password) {
    if (reply[1] != 2 || proxy.user.size() > 255 || proxy.password.size() > 255) return false;
    std::string login = std::string(1, '\x01') + static_cast<char>(proxy.user.size()) + proxy.user +
                        static_cast<char>(proxy.password.size()) + proxy.password;
    if (!send_all(fd, login) || !read_exactly(fd, 2, reply, stop, deadline) || reply[1] != 0) return false;
  } else if (reply[1] != 0) {
    return false;
  }
  std::string request("\x05\x01\x00", 3);
  unsigned char raw[16];
  if (::inet_pton(AF_INET, ip.c_str(), raw) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(raw), 4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(raw), 16);
  } else {
    return false;
  }
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  if (!send_all(fd, request) || !read_exactly(fd, 4, reply, stop, deadline) || reply[0] != 5 || reply[1] != 0) {
    return false;
  }
  // The address the proxy bound: read past it.
  size_t bound = 0;
  std::string length;
  switch (reply[3]) {
    case 1: bound = 4; break;
    case 4: bound = 16; break;
    case 3:
      if (!read_exactly(fd, 1, length, stop, deadline)) return false;
      bound = static_cast<unsigned char>(length[0]);
      break;
    default: return false;
  }
  return read_exactly(fd, bound + 2, reply, stop, deadline);
}

// SOCKS 4 CONNECT to a numeric IPv4 address (SOCKS 4 has no other kind).
bool socks4_connect(int fd, const std::string& ip, int port, const user_proxy::Proxy& proxy, int stop) {
  unsigned char raw[4];
  if (::inet_pton(AF_INET, ip.c_str(), raw) != 1) return false;
  std::string request("\x04\x01", 2);
  request += static_cast<char>((port >> 8) & 0xFF);
  request += static_cast<char>(port & 0xFF);
  request.append(reinterpret_cast<const char*>(raw), 4);
  request += proxy.user;
  request += '\0';
  std::string reply;
  return send_all(fd, request) && read_exactly(fd, 8, reply, stop, Clock::now() + kConnectTimeout) &&
         reply[0] == 0 && static_cast<unsigned char>(reply[1]) == 0x5A;
}

// A connection through the user's proxy to one checked address of the
// target, ready for what the child sends: a tunnel for CONNECT, or, for an
// absolute-form request through an HTTP proxy, the request head already
// forwarded (the answer to come). `early` receives bytes the proxy sent past
// its answer to CONNECT. Empty when the proxy cannot be reached or refuses.
Fd through_user_proxy_to(const user_proxy::Proxy& proxy, const Target& target, const std::string& ip, int stop,
                         std::string& early) {
  Connection connection = connect_to(proxy_addresses(proxy), stop, false);
  if (connection.fd.get() < 0) return Fd();
  const int fd = connection.fd.get();
  switch (proxy.kind) {
    case user_proxy::Kind::Socks5:
      return socks5_connect(fd, ip, target.port, proxy, stop) ? std::move(connection.fd) : Fd();
    case user_proxy::Kind::Socks4:
      return socks4_connect(fd, ip, target.port, proxy, stop) ? std::move(connection.fd) : Fd();
    case user_proxy::Kind::Https:
      return Fd();
    case user_proxy::Kind::Http:
      break;
  }
  if (!target.tunnel) return send_all(fd, head_for_proxy(target, proxy, ip)) ? std::move(connection.fd) : Fd();
  const std::string authority = authority_of(ip, target.port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!proxy.user.empty()) request += "Proxy-Authorization: " + basic_credentials(proxy) + "\r\n";
  request += "\r\n";
  std::string head;
  if (!send_all(fd, request) || !read_head(fd, head, early, stop, Clock::now() + kConnectTimeout) ||
      !status_is_success(head)) {
    return Fd();
  }
  return std::move(connection.fd);
}

// The same through the checked addresses in turn: the proxy is asked for an
// address that was checked, never for the target's name, which it would
// resolve again and might get another answer for (a name that rebinds to
// this machine). A forwarded request goes to the first address only: its
// answer comes from the proxy, whatever it is. SOCKS 4 takes only IPv4.
Fd through_user_proxy(const user_proxy::Proxy& proxy, const Target& target,
                      const std::vector<sockaddr_storage>& checked, int stop, std::string& early) {
  if (proxy.kind == user_proxy::Kind::Https) return Fd();
  const bool forwarded = proxy.kind == user_proxy::Kind::Http && !target.tunnel;
  for (const sockaddr_storage& address : checked) {
    if (proxy.kind == user_proxy::Kind::Socks4 && address.ss_family != AF_INET) continue;
    const std::string ip = net::socket_address_text(reinterpret_cast<const sockaddr*>(&address));
    if (ip.empty()) continue;
    early.clear();
    Fd peer = through_user_proxy_to(proxy, target, ip, stop, early);
    if (peer.get() >= 0 || forwarded) return peer;
  }
  return Fd();
}

// Copies bytes both ways until both sides have finished, `stop` fires or
// nothing moved for `idle`. With `body`, only the bytes of the client's
// first request body go to the peer; whatever the client sends after it is
// dropped, and the client's hanging up ends the relay.
void relay(int client, int peer, int stop, std::chrono::milliseconds idle, RequestBody* body = nullptr) {
  int from[2] = {client, peer};
  int to[2] = {peer, client};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    pollfd fds[3];
    nfds_t count = 0;
    int which[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      which[count] = i;
      fds[count++] = {from[i], POLLIN, 0};
    }
    fds[count++] = {stop, POLLIN, 0};
    int ready = ::poll(fds, count, static_cast<int>(idle.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || fds[count - 1].revents != 0) return;
    for (nfds_t k = 0; k + 1 < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      ssize_t n = ::recv(from[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (i == 0 && body != nullptr) {
        // The request went out with "Connection: close": a client that
        // hangs up leaves nobody to read the answer.
        if (n <= 0) return;
        const size_t length = body->done() ? 0 : body->take(std::string_view(buffer, static_cast<size_t>(n)));
        if (length > 0 && !send_all(peer, std::string_view(buffer, length))) return;
        continue;
      }
      if (n <= 0 || !send_all(to[i], std::string_view(buffer, static_cast<size_t>(n)))) {
        open[i] = false;
        ::shutdown(to[i], SHUT_WR);
        if (n < 0) return;
      }
    }
  }
}

// Makes a listening socket non-blocking, so a connection that goes away
// between the poll and the accept cannot hold the acceptor.
bool set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Gives every connection a listener accepts from now on small buffers (the
// accepted socket takes them from the listener) and bounds the connections
// waiting to be accepted, each of which the kernel buffers too.
bool bound_listener(int fd) {
  const int size = kClientBufferBytes;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0 &&
         ::listen(fd, static_cast<int>(kMaxConnections)) == 0;
}

}  // namespace

std::string plain_refusal(std::string_view address, std::string_view host, net::Refusal why) {
  std::string named(address);
  if (!host.empty() && !text::iequals_ascii(host, address)) named += " (" + std::string(host) + ")";
  std::string reason;
  switch (why) {
    case net::Refusal::Internal: reason = net::peer_kind_text(net::PeerKind::Reserved); break;
    case net::Refusal::ThisMachine: reason = net::peer_kind_text(net::PeerKind::ThisMachine); break;
    case net::Refusal::Unresolved: reason = "its name does not resolve here"; break;
    case net::Refusal::Unreadable: reason = "where it leads cannot be read"; break;
  }
  return "Not allowed to connect to " + named + ": " + reason;
}

struct Proxy::State {
  Fd listener;
  std::vector<Fd> extra_listeners;  // only the acceptor touches it
  std::vector<Fd> added;            // handed over, waiting for the acceptor (under `mutex`)
  Fd stop;  // an eventfd every wait also watches
  Fd wake;  // an eventfd that tells the acceptor a listener was added
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable finished;
  size_t active = 0;
  bool stopping = false;
  std::atomic<size_t> accepted{0};
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // only the acceptor touches it
  RefusalWords words;            // set before the acceptor starts, then only read
  Timeouts timeouts;             // likewise
  std::vector<std::string> refusals;  // under `mutex`

  // Answers a refused target with the reason in words, and keeps them for
  // the run's record.
  void refuse(int client, const std::string& address, const std::string& host, net::PeerKind kind) {
    const net::Refusal why = net::refusal_of(kind);
    const std::string worded = words ? words(address, host, why) : plain_refusal(address, host, why);
    {
      std::lock_guard lock(mutex);
      if (refusals.size() < kMaxKeptRefusals && std::find(refusals.begin(), refusals.end(), worded) == refusals.end()) {
        refusals.push_back(worded);
      }
    }
    answer(client, "403 Forbidden", worded);
  }

  // Joins the workers that have finished, so a run that makes many
  // requests does not keep a thread for each.
  void join_finished() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done->load()) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers.erase(it);
    }
  }

  void serve(Fd client) {
    const auto deadline = Clock::now() + timeouts.head;
    std::string received;
    size_t head_end = std::string::npos;
    char buffer[4096];
    while (head_end == std::string::npos && received.size() < kMaxHeadBytes) {
      if (!wait_for(client.get(), POLLIN, stop.get(), deadline)) return;
      ssize_t n = ::recv(client.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      received.append(buffer, static_cast<size_t>(n));
      head_end = received.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) return answer(client.get(), "431 Request Header Fields Too Large");
    auto target = read_target(received.substr(0, head_end + 4), received.substr(head_end + 4));
    if (!target) return answer(client.get(), "400 Bad Request");
    std::vector<sockaddr_storage> addresses;
    net::PeerKind kind = net::PeerKind::Public;
    std::string refused;
    switch (checked_addresses(*target, addresses, kind, refused)) {
      case Check::Unresolved: return answer(client.get(), "502 Bad Gateway");
      case Check::Refused: return refuse(client.get(), refused, target->host, kind);
      case Check::Public: break;
    }
    auto upstream = user_proxy::for_request(target->tunnel ? "https" : "http", target->host);
    if (!upstream.ok()) return answer(client.get(), "502 Bad Gateway: " + text::to_valid_utf8(upstream.error()));
    if (*upstream) return serve_through(client, **upstream, *target, addresses);
    Connection peer = connect_to(addresses, stop.get(), true);
    if (peer.refused) return refuse(client.get(), peer.address, target->host, *peer.refused);
    if (peer.fd.get() < 0) return answer(client.get(), "502 Bad Gateway");
    if (target->tunnel && !send_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
    if (!target->first_bytes.empty() && !send_all(peer.fd.get(), target->first_bytes)) return;
    relay(client.get(), peer.fd.get(), stop.get(), timeouts.idle);
  }

  // The rest of serve() behind the user's proxy, the target already checked
  // and `checked` its addresses.
  void serve_through(const Fd& client, const user_proxy::Proxy& proxy, const Target& target,
                     const std::vector<sockaddr_storage>& checked) {
    const bool forwarded = proxy.kind == user_proxy::Kind::Http && !target.tunnel;
    std::optional<RequestBody> body;
    if (forwarded) {
      body = RequestBody::of(target.head);
      if (!body) return answer(client.get(), "400 Bad Request");
    }
    std::string early;
    Fd peer = through_user_proxy(proxy, target, checked, stop.get(), early);
    if (peer.get() < 0) return answer(client.get(), "502 Bad Gateway");
    if (target.tunnel) {
      if (!send_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
      if (!early.empty() && !send_all(client.get(), early)) return;
      if (!target.first_bytes.empty() && !send_all(peer.get(), target.first_bytes)) return;
      return relay(client.get(), peer.get(), stop.get(), timeouts.idle);
    }
    if (!forwarded) {
      // Through SOCKS the origin server gets the request itself.
      if (!send_all(peer.get(), target.first_bytes)) return;
      return relay(client.get(), peer.get(), stop.get(), timeouts.idle);
    }
    const size_t first = body->take(target.rest);
    if (first > 0 && !send_all(peer.get(), std::string_view(target.rest).substr(0, first))) return;
    relay(client.get(), peer.get(), stop.get(), timeouts.idle, &*body);
  }

  // Accepts one waiting connection on `listener` and serves it on a thread
  // of its own.
  void accept_one(int listener) {
    Fd client(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() < 0) return;
    accepted.fetch_add(1);
    {
      std::lock_guard lock(mutex);
      ++active;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([this, done, fd = std::move(client)]() mutable {
        serve(std::move(fd));
        fd.reset();
        {
          std::lock_guard lock(mutex);
          --active;
          finished.notify_all();
        }
        done->store(true);
      });
      workers.push_back({std::move(thread), done});
    } catch (const std::system_error&) {
      std::lock_guard lock(mutex);
      --active;  // no thread for it: the client sees its connection close
    }
  }

  void accept_loop() {
    for (;;) {
      join_finished();
      {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return active < kMaxConnections || stopping; });
        if (stopping) break;
        for (Fd& fd : added) extra_listeners.push_back(std::move(fd));
        added.clear();
      }
      std::vector<pollfd> fds = {{stop.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      for (const Fd& extra : extra_listeners) fds.push_back({extra.get(), POLLIN, 0});
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(wake.get(), &count, sizeof count);
      }
      // One connection per pass, so the limit is checked before each.
      for (size_t i = 2; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) != 0) {
          accept_one(fds[i].fd);
          break;
        }
      }
      // A handed-over listener that failed (shut down by its maker) is
      // dropped rather than polled in a busy loop.
      for (size_t i = extra_listeners.size(); i-- > 0;) {
        const short events = fds[3 + i].revents;
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (events & POLLIN) == 0) {
          extra_listeners.erase(extra_listeners.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (auto& worker : workers) worker.thread.join();
    workers.clear();
  }
};

Result<std::unique_ptr<Proxy>> Proxy::start(RefusalWords words, Timeouts timeouts) {
  auto state = std::make_unique<State>();
  state->words = std::move(words);
  state->timeouts = timeouts;
  state->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (state->listener.get() < 0) return oserr::error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !bound_listener(state->listener.get())) {
    return oserr::error(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return oserr::error(errno);
  }
  state->port = ntohs(address.sin_port);
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (state->stop.get() < 0) return oserr::error(errno);
  state->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->wake.get() < 0) return oserr::error(errno);
  State* raw = state.get();
  try {
    state->acceptor = std::thread([raw] { raw->accept_loop(); });
  } catch (const std::system_error& error) {
    return fail(std::string("cannot start the proxy: ") + error.what());
  }
  return std::unique_ptr<Proxy>(new Proxy(std::move(state)));
}

Proxy::Proxy(std::unique_ptr<State> state) : state_(std::move(state)) {}

Proxy::~Proxy() {
  uint64_t one = 1;
  (void)!::write(state_->stop.get(), &one, sizeof one);
  {
    // An acceptor waiting for a free place must see the stop too.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->finished.notify_all();
  }
  if (state_->acceptor.joinable()) state_->acceptor.join();
}

Status Proxy::serve_listener(int fd) {
  Fd owned(fd);
  if (fd < 0) return fail("no listening socket was given");
  int listening = 0;
  int type = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return oserr::error(errno);
  size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return oserr::error(errno);
  if (listening == 0 || type != SOCK_STREAM) return fail("the socket is not a listening stream socket");
  if (!set_non_blocking(fd) || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !bound_listener(fd)) {
    return oserr::error(errno);
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return fail("the proxy is stopping");
    state_->added.push_back(std::move(owned));
  }
  uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  return {};
}

size_t Proxy::connections() const { return state_->accepted.load(); }

std::vector<std::string> Proxy::refusals() const {
  std::lock_guard lock(state_->mutex);
  return state_->refusals;
}

uint16_t Proxy::port() const { return state_->port; }

std::string Proxy::address() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

}  // namespace egress_proxy
