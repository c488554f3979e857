// A stand-in for the proxy a user runs on this machine: a real forwarding
// proxy on 127.0.0.1 that goes wherever it is asked (that is the point: the
// program's own rule must refuse an internal target before asking it) and
// logs what it was asked. One port speaks HTTP (CONNECT tunnels and
// absolute-form requests, passed on in origin form) and SOCKS 5 (told apart
// by the first byte).
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

/// One request as the proxy received it.
struct ProxyRequest {
  /// "CONNECT host:port", "GET http://host:port/path" (the request line
  /// without its version), or "SOCKS5 host:port".
  std::string line;
  /// The request head as received (HTTP only).
  std::string head;
};

class FakeForwardProxy {
 public:
  /// Binds 127.0.0.1 on a free port and starts serving; throws when the
  /// socket cannot be opened.
  FakeForwardProxy();
  ~FakeForwardProxy();
  FakeForwardProxy(const FakeForwardProxy&) = delete;
  FakeForwardProxy& operator=(const FakeForwardProxy&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>"
  std::string http_url() const;
  /// "socks5h://127.0.0.1:<port>"
  std::string socks5_url() const;

  std::vector<ProxyRequest> requests() const;

  /// Makes the proxy's own resolution answer for one target: asked for
  /// `host` (a name or a numeric address, as the client sent it) and
  /// `port`, it connects to 127.0.0.1:`local_port` instead. This is how a
  /// name reaches something else through the proxy than it did when the
  /// client resolved it (DNS rebinding), and how a public address is played
  /// by a local site.
  void route(const std::string& host, int port, int local_port);

 private:
  void accept_loop();
  void serve(int fd);
  void serve_http(int client, std::string received);
  void serve_socks5(int client, std::string received);
  void record(std::string line, std::string head);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  /// The connection for a target: its route, or wherever it resolves.
  int connect_target(const std::string& host, const std::string& port);

  mutable std::mutex mutex_;
  std::vector<ProxyRequest> log_;
  std::map<std::string, int> routes_;  // "host:port" -> local port
  std::set<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace fakes
