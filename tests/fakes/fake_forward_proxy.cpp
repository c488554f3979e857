// A forwarding proxy with a request log, for tests of what goes through a
// user's proxy.
#include "fake_forward_proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace fakes {

namespace {

// Upper limit of one poll wait. The accept loop, fill and relay look at the stop flag between
// waits, so an idle thread notices shutdown within about 25 ms.
constexpr int kPollSliceMs = 25;

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE that would end the test process. Empty input returns true,
// which the tunnel code relies on when the client sent nothing early.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Reads until `received` holds at least `size` bytes; false when the peer
/// closes or the proxy stops first.
bool fill(int fd, std::string& received, size_t size, const std::atomic<bool>& stopping) {
  char buffer[4096];
  // A recv takes whatever has arrived, so `received` can end up longer than `size`; callers keep
  // the surplus and pass it on. With enough bytes already there, nothing is read.
  while (received.size() < size) {
    if (stopping.load()) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

/// Connects to host:port, whatever it is; -1 when nothing answers there.
int connect_anywhere(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  // The first address that accepts ends the loop. A failed connect puts fd back to -1 so that the
  // next entry is tried.
  for (addrinfo* entry = found; entry != nullptr && fd < 0; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

/// Host and port of "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> split_authority(std::string_view authority,
                                                                   std::string_view default_port) {
  // For "[::1]:8080" the bracket closes at index 4, giving host "::1" and port "8080". The
  // brackets are dropped, so a route for an IPv6 target must be registered without them.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    std::string port = rest.starts_with(':') ? std::string(rest.substr(1)) : std::string(default_port);
    return std::make_pair(std::string(authority.substr(1, close - 1)), port);
  }
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::make_pair(std::string(authority), std::string(default_port));
  return std::make_pair(std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1)));
}

/// Copies bytes both ways until one side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stopping) {
  char buffer[16384];
  while (!stopping.load()) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ::poll(fds, 2, kPollSliceMs);
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      // revents starts at 0, so a timed-out or interrupted poll reads nothing here and the stop
      // flag is checked again.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

FakeForwardProxy::FakeForwardProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("fake proxy socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("fake proxy bind: ") + std::strerror(errno));
  }
  // The address was bound with port 0, so the kernel chose a free one. It is read back before the
  // accept thread starts.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeForwardProxy::~FakeForwardProxy() {
  {
    // Shutdown ends blocked reads and writes but leaves the descriptors open, because each serve()
    // closes its own. Setting the flag under mutex_ pairs with the second check in accept_loop: a
    // new connection is either in open_fds_ by now or is closed there.
    std::lock_guard lock(mutex_);
    stopping_.store(true);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first because it alone adds to connections_, which can then be walked
  // without the lock. Holding mutex_ here would deadlock, since serve() takes it on its way out.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& thread : connections_) thread.join();
  ::close(listen_fd_);
}

std::string FakeForwardProxy::http_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string FakeForwardProxy::socks5_url() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }

void FakeForwardProxy::route(const std::string& host, int port, int local_port) {
  std::lock_guard lock(mutex_);
  routes_[host + ":" + std::to_string(port)] = local_port;
}

int FakeForwardProxy::connect_target(const std::string& host, const std::string& port) {
  std::optional<int> local;
  {
    // The lock covers only the lookup, so a slow connect does not hold up logging or other
    // connections.
    std::lock_guard lock(mutex_);
    if (auto found = routes_.find(host + ":" + port); found != routes_.end()) local = found->second;
  }
  if (local) return connect_anywhere("127.0.0.1", std::to_string(*local));
  return connect_anywhere(host, port);
}

std::vector<ProxyRequest> FakeForwardProxy::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeForwardProxy::record(std::string line, std::string head) {
  std::lock_guard lock(mutex_);
  log_.push_back({std::move(line), std::move(head)});
}

void FakeForwardProxy::accept_loop() {
  while (!stopping_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, kPollSliceMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // The lock is held until the thread exists, so serve() cannot erase the descriptor before it
    // has been inserted.
    open_fds_.insert(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeForwardProxy::serve(int fd) {
  std::string received;
  if (fill(fd, received, 1, stopping_)) {
    if (received[0] == '\x05') {
      serve_socks5(fd, std::move(received));
    } else {
      serve_http(fd, std::move(received));
    }
  }
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that the system has already given to something else.
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
  ::close(fd);
}

void FakeForwardProxy::serve_http(int client, std::string received) {
  size_t end = std::string::npos;
  while ((end = received.find("\r\n\r\n")) == std::string::npos) {
    // Asking for one byte more than is present means "wait for any new data". The size test stops
    // a client that never ends its head.
    if (received.size() > 65536 || !fill(client, received, received.size() + 1, stopping_)) return;
  }
  const std::string head = received.substr(0, end + 4);
  const std::string rest = received.substr(end + 4);
  const std::string line = head.substr(0, head.find("\r\n"));
  const size_t first = line.find(' ');
  const size_t last = line.rfind(' ');
  if (first == std::string::npos || last == first) return;
  const std::string method = line.substr(0, first);
  const std::string uri = line.substr(first + 1, last - first - 1);
  // Logged before any connection attempt, so targets that turn out unreachable are in the log too.
  record(method + " " + uri, head);

  if (method == "CONNECT") {
    auto authority = split_authority(uri, "443");
    int peer = authority ? connect_target(authority->first, authority->second) : -1;
    if (peer < 0) {
      send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // `rest` holds bytes the client sent right behind the head, such as an early TLS hello. They
    // must reach the peer before relay copies anything newer.
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") && send_all(peer, rest)) {
      relay(client, peer, stopping_);
    }
    ::close(peer);
    return;
  }
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) {
    send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string after = uri.substr(kScheme.size());
  const size_t path_start = after.find_first_of("/?");
  const std::string path = path_start == std::string::npos ? "/" : after.substr(path_start);
  auto authority = split_authority(std::string_view(after).substr(0, path_start), "80");
  int peer = authority ? connect_target(authority->first, authority->second) : -1;
  if (peer < 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // line.substr(last) starts with the space before the version, and head.substr(line.size()) with
  // the line break before the headers, so only the target changes. Later bytes are relayed
  // unparsed and unlogged.
  const std::string forwarded = method + " " + path + line.substr(last) + head.substr(line.size()) + rest;
  if (send_all(peer, forwarded)) relay(client, peer, stopping_);
  ::close(peer);
}

void FakeForwardProxy::serve_socks5(int client, std::string received) {
  // Greeting: version, method count, methods; "no authentication" chosen.
  if (!fill(client, received, 2, stopping_) || !fill(client, received, 2 + static_cast<uint8_t>(received[1]), stopping_)) {
    return;
  }
  // The explicit length is needed: built from the literal alone, the string would stop at the zero
  // byte.
  if (!send_all(client, std::string("\x05\x00", 2))) return;
  received.erase(0, 2 + static_cast<uint8_t>(received[1]));
  // Five bytes reach the address type at index 3 and the first address byte at index 4, which for
  // a name is its length.
  if (!fill(client, received, 5, stopping_)) return;
  std::string host;
  size_t address_end = 0;
  switch (received[3]) {
    case 1: {
      if (!fill(client, received, 10, stopping_)) return;
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, received.data() + 4, text, sizeof text);
      host = text;
      address_end = 8;
      break;
    }
    case 4: {
      if (!fill(client, received, 22, stopping_)) return;
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, received.data() + 4, text, sizeof text);
      host = text;
      address_end = 20;
      break;
    }
    case 3: {
      const size_t length = static_cast<uint8_t>(received[4]);
      // An 11-byte name needs 5 + 11 + 2 = 18 bytes: the name at 5 to 15, the port at 16 and 17.
      if (!fill(client, received, 5 + length + 2, stopping_)) return;
      host = received.substr(5, length);
      address_end = 5 + length;
      break;
    }
    default:
      return;
  }
  // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443.
  const int port = (static_cast<uint8_t>(received[address_end]) << 8) | static_cast<uint8_t>(received[address_end + 1]);
  record("SOCKS5 " + host + ":" + std::to_string(port), "");
  received.erase(0, address_end + 2);
  int peer = connect_target(host, std::to_string(port));
  if (peer < 0) {
    send_all(client, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    return;
  }
  if (send_all(client, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10)) && send_all(peer, received)) {
    relay(client, peer, stopping_);
  }
  ::close(peer);
}

}  // namespace fakes
