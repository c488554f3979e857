// The way a confined child that may use the network reaches it: an HTTP
// proxy on 127.0.0.1 that connects only to public addresses. The kernel
// holds the child to this one port (confinement.h, Network::Tcp), and the
// proxy, not the child, resolves names and chooses the address, checking
// every address a name resolves to against net::is_internal_peer. So no
// request of the child reaches this machine's services, the local network
// or any other internal address, whatever name or redirect it follows.
//
// It speaks the two forms clients use through a proxy: CONNECT host:port
// (HTTPS and any other stream, relayed as bytes) and a request with an
// absolute http:// address (passed on with the address made relative). A
// refused address is answered 403, a peer that cannot be reached 502.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/result.h"

namespace egress_proxy {

/// The longest request head (request line and headers) read.
inline constexpr size_t kMaxHeadBytes = 16384;
/// How long a client has to send its request head, and a peer to accept
/// the connection.
inline constexpr std::chrono::seconds kHeadTimeout{30};
inline constexpr std::chrono::seconds kConnectTimeout{15};
/// Connections relayed at once; more wait to be accepted.
inline constexpr size_t kMaxConnections = 32;

class Proxy {
 public:
  /// Listens on 127.0.0.1 on a port the system chooses. Fails with the
  /// system's error text.
  static Result<std::unique_ptr<Proxy>> start();

  /// Stops listening, ends every relayed connection and waits for them.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  /// Also accepts connections on `fd`, a listening socket made elsewhere (a
  /// confined run's, inside its own network namespace), served as the
  /// proxy's own; the proxy owns and closes it.
  void serve_listener(int fd);

  uint16_t port() const;
  /// "http://127.0.0.1:<port>", for the child's proxy variables.
  std::string address() const;

 private:
  struct State;
  explicit Proxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace egress_proxy
