// The way a confined child that may use the network reaches it: an HTTP
// proxy that connects only to public addresses. The child can reach nothing
// but this proxy (the kernel holds it there), and the proxy, not the child,
// resolves names and chooses the address, checking every address a name
// resolves to against net::peer_kind, and the connected socket once more
// before any byte of the child's goes out. So no request of the child
// reaches this machine (its loopback or any address its interfaces carry),
// the local network or any other internal address, whatever name or
// redirect it follows.
//
// It speaks the two forms clients use through a proxy: CONNECT host:port
// (HTTPS and any other stream, relayed as bytes) and a request with an
// absolute http:// address (passed on with the address made relative). A
// refused address is answered 403 with a plain-text body that names the
// address and says why, in the words the run was started with (its
// interface language), so a client that shows the body shows the reason; a
// peer that cannot be reached is answered 502.
//
// Where the user's proxy variables name a proxy for the target's scheme
// (user_proxy: https_proxy for CONNECT, http_proxy for absolute requests,
// all_proxy for both, no_proxy honoured), the target is checked as above and
// then reached through that proxy, which the user chose and which may be on
// this machine. The proxy is asked for an address that was checked, never
// for the name, which it would resolve again (a name that answers a public
// address first and this machine's next must not lead there): CONNECT to
// the address through an HTTP proxy, an absolute request to the address
// with the name in its Host header (one request per connection, so no
// later request on the same connection can name a target never checked),
// or a SOCKS 4 or 5 connect to the address. A proxy over TLS is not
// spoken; a target behind one is answered 502.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net_address.h"
#include "platform/result.h"

namespace egress_proxy {

/// The longest request head (request line and headers) read.
inline constexpr size_t kMaxHeadBytes = 16384;
/// How long a client has to send its request head, and a peer to accept
/// the connection.
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr std::chrono::seconds kConnectTimeout{15};
/// How long a relayed connection may carry nothing either way before it is
/// closed: clients keep idle connections for seconds, and one run's idle
/// ones must not hold every place of its proxy.
inline constexpr std::chrono::seconds kIdleTimeout{120};
/// Connections relayed at once; as many more may wait to be accepted.
inline constexpr size_t kMaxConnections = 32;
/// The kernel buffer each way of a connection from the run (the kernel
/// doubles it): enough for loopback at full speed, and what a run that
/// writes and never reads makes the program's side hold stays small.
inline constexpr int kClientBufferBytes = 64 * 1024;

/// The time-outs of one proxy (tests shorten them).
struct Timeouts {
  std::chrono::milliseconds head = kHeadTimeout;
  std::chrono::milliseconds idle = kIdleTimeout;
};

/// How a refusal is worded for the client and the run's record: `address`
/// is the numeric address turned down, `host` the name the client asked for
/// (the same text when it asked for the address), `why` the reason.
using RefusalWords = std::function<std::string(std::string_view address, std::string_view host, net::Refusal why)>;

/// The proxy's own English wording: "Not allowed to connect to 10.0.0.1
/// (intranet.example): a local, private or reserved address".
std::string plain_refusal(std::string_view address, std::string_view host, net::Refusal why);

/// Most refusals a proxy keeps for refusals(); later ones are still answered.
inline constexpr size_t kMaxKeptRefusals = 8;

class Proxy {
 public:
  /// Listens on 127.0.0.1 on a port the system chooses; refusals are worded
  /// by `words` (plain_refusal when empty). Fails with the system's error
  /// text.
  static Result<std::unique_ptr<Proxy>> start(RefusalWords words = {}, Timeouts timeouts = {});

  /// Also accepts connections on this listening socket (made by a confined
  /// run inside its own network namespace), served as the proxy's own
  /// listener is: the same checks, the same limit of kMaxConnections
  /// connections in all, the same buffers and backlog. The proxy owns the socket from this call on (also
  /// when the call fails), makes it non-blocking and closes it when it
  /// stops. Fails when `fd` is no listening stream socket or the proxy is
  /// stopping.
  Status serve_listener(int fd);

  /// Stops listening, ends every relayed connection and waits for them.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  uint16_t port() const;
  /// Connections accepted so far, on any of its listeners.
  size_t connections() const;
  /// The refusals answered so far, worded, each once, in the order they
  /// were first made (at most kMaxKeptRefusals).
  std::vector<std::string> refusals() const;
  /// "http://127.0.0.1:<port>", for the child's proxy variables.
  std::string address() const;

 private:
  struct State;
  explicit Proxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace egress_proxy
