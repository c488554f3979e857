// The checking HTTP proxy of a confined run that may use the network.
#include "platform/egress_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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

#include "platform/net_address.h"
#include "platform/os_error.h"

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

void answer(int fd, std::string_view status) {
  std::string text = "HTTP/1.1 " + std::string(status) +
                     "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(status.size() + 1) + "\r\n\r\n" + std::string(status) + "\n";
  send_all(fd, text);
}

// Where a request goes and what to send the peer first.
struct Target {
  std::string host;  // a name or a numeric address, without brackets
  int port = 0;
  bool tunnel = false;       // CONNECT: answer 200, then relay
  std::string first_bytes;   // the request as the peer is to get it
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
  return target;
}

// The checked addresses of the target: every one public, or none at all
// (one internal address is enough to refuse: which one a client would get
// is not ours to guess). False when the name does not resolve.
bool checked_addresses(const Target& target, std::vector<sockaddr_storage>& out, bool& refused) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  refused = false;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr);
    if (::inet_ntop(entry->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (net::is_internal_peer(text, target.port)) refused = true;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    out.push_back(address);
  }
  ::freeaddrinfo(found);
  if (refused) out.clear();
  return true;
}

Fd connect_to(const std::vector<sockaddr_storage>& addresses, int stop) {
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
    return fd;
  }
  return Fd();
}

// Copies bytes both ways until both sides have finished or `stop` fires.
void relay(int client, int peer, int stop) {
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
    int ready = ::poll(fds, count, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[count - 1].revents != 0) return;
    for (nfds_t k = 0; k + 1 < count; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      ssize_t n = ::recv(from[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0 || !send_all(to[i], std::string_view(buffer, static_cast<size_t>(n)))) {
        open[i] = false;
        ::shutdown(to[i], SHUT_WR);
        if (n < 0) return;
      }
    }
  }
}

}  // namespace

struct Proxy::State {
  Fd listener;
  Fd stop;  // an eventfd every wait also watches
  Fd added;  // an eventfd the acceptor watches for listeners handed over
  std::vector<Fd> more_listeners;  // under `mutex`
  uint16_t port = 0;
  std::thread acceptor;
  std::mutex mutex;
  std::condition_variable finished;
  size_t active = 0;
  bool stopping = false;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;  // only the acceptor touches it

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
    const auto deadline = Clock::now() + kHeadTimeout;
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
    bool refused = false;
    if (!checked_addresses(*target, addresses, refused)) return answer(client.get(), "502 Bad Gateway");
    if (refused) return answer(client.get(), "403 Forbidden: an internal address");
    Fd peer = connect_to(addresses, stop.get());
    if (peer.get() < 0) return answer(client.get(), "502 Bad Gateway");
    if (target->tunnel && !send_all(client.get(), "HTTP/1.1 200 Connection Established\r\n\r\n")) return;
    if (!target->first_bytes.empty() && !send_all(peer.get(), target->first_bytes)) return;
    relay(client.get(), peer.get(), stop.get());
  }

  void accept_loop() {
    for (;;) {
      join_finished();
      {
        std::unique_lock lock(mutex);
        finished.wait(lock, [this] { return active < kMaxConnections || stopping; });
        if (stopping) break;
      }
      std::vector<pollfd> fds = {{stop.get(), POLLIN, 0}, {added.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex);
        for (const auto& more : more_listeners) fds.push_back({more.get(), POLLIN, 0});
      }
      int ready = ::poll(fds.data(), fds.size(), -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        (void)!::read(added.get(), &count, sizeof count);
      }
      int ready_listener = -1;
      for (size_t i = 2; i < fds.size() && ready_listener < 0; ++i) {
        if (fds[i].revents != 0) ready_listener = fds[i].fd;
      }
      if (ready_listener < 0) continue;
      Fd client(::accept4(ready_listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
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
    for (auto& worker : workers) worker.thread.join();
    workers.clear();
  }
};

Result<std::unique_ptr<Proxy>> Proxy::start() {
  auto state = std::make_unique<State>();
  state->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (state->listener.get() < 0) return oserr::error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state->listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener.get(), 64) != 0) {
    return oserr::error(errno);
  }
  socklen_t length = sizeof address;
  if (::getsockname(state->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return oserr::error(errno);
  }
  state->port = ntohs(address.sin_port);
  state->stop = Fd(::eventfd(0, EFD_CLOEXEC));
  if (state->stop.get() < 0) return oserr::error(errno);
  state->added = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (state->added.get() < 0) return oserr::error(errno);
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

void Proxy::serve_listener(int fd) {
  {
    std::lock_guard lock(state_->mutex);
    state_->more_listeners.emplace_back(fd);
  }
  uint64_t one = 1;
  (void)!::write(state_->added.get(), &one, sizeof one);
}

uint16_t Proxy::port() const { return state_->port; }

std::string Proxy::address() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

}  // namespace egress_proxy
