// What kind of network address a peer has: outside addresses that come from
// a model, a page or a redirect must not lead a request to this machine, its
// local network or an address no public service uses.
//
// "This machine" is more than the loopback: a service bound to 0.0.0.0
// answers on every address of every interface, and a desktop's interface
// often carries a public IPv4 or a global IPv6 address. So the rule knows
// the addresses the interfaces carry (read with getifaddrs, at most
// kInterfaceAddressesLifetime old, since addresses come and go), and a
// connected socket can be judged again on what the kernel says it reached.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace net {

/// How long a reading of this machine's interface addresses is used before
/// it is read again.
inline constexpr std::chrono::milliseconds kInterfaceAddressesLifetime{1000};

/// Why a peer may or may not be connected to under the outbound rule.
enum class PeerKind {
  Public,
  /// In one of the internal ranges: loopback, private, link-local, reserved.
  Reserved,
  /// An address one of this machine's interfaces carries (beyond the
  /// loopback, which is Reserved), whatever its range.
  ThisMachine,
};

/// The reason a refusal names: "a local, private or reserved address" or
/// "an address of this machine"; empty for Public.
std::string_view peer_kind_text(PeerKind kind);

/// Why the outbound rule turned a peer down, so that whoever tells the user
/// can say it in the interface's words (i18n/outbound_refusal.h).
enum class Refusal {
  /// In one of the internal ranges (PeerKind::Reserved).
  Internal,
  /// An address of this machine's interfaces (PeerKind::ThisMachine).
  ThisMachine,
  /// A name that does not resolve here: where it leads cannot be checked.
  Unresolved,
  /// The target or the connected peer could not be read.
  Unreadable,
};

/// The refusal of a peer of `kind` (not Public).
Refusal refusal_of(PeerKind kind);

/// True for an IP address in text form (IPv4 dotted, IPv6 with or without
/// brackets, a zone suffix ignored) that no public service answers on:
/// unspecified, loopback, private, link-local, carrier NAT, benchmarking,
/// documentation, multicast, reserved and broadcast IPv4; unspecified,
/// loopback, unique-local, link-local, site-local, multicast, discard,
/// documentation, Teredo and local NAT64 IPv6; and every address of this
/// machine's interfaces. IPv6 forms that carry an IPv4 address (mapped
/// ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged by the IPv4
/// address they carry. A text that is no IP address is not internal.
bool is_internal_address(std::string_view ip);

/// True when `ip` (text, as above) is carried by one of this machine's
/// interfaces, the loopback's included.
bool is_own_address(std::string_view ip);

/// This machine's interface addresses in text form (IPv6 without zone), as
/// the rule currently knows them.
std::vector<std::string> own_addresses();

/// The rule behind `is_internal_address` as data, for a peer that applies
/// it outside this process (the browser worker): ranges refused outright,
/// and the IPv6 prefixes whose embedded IPv4 address (four bytes from
/// `offset`) is judged instead.
struct EmbeddedV4Prefix {
  std::string cidr;
  int offset = 0;
};
struct InternalRanges {
  std::vector<std::string> refused;  // CIDR texts, IPv4 and IPv6
  std::vector<EmbeddedV4Prefix> embedded_v4;
};
const InternalRanges& internal_ranges();

/// What a peer is for the outbound rule: an internal address is Reserved or
/// ThisMachine, unless it is a loopback port a test registered as playing a
/// public server (see `PublicForTesting`).
PeerKind peer_kind(std::string_view ip, int port);

/// peer_kind(ip, port) != Public.
bool is_internal_peer(std::string_view ip, int port);

/// The numeric text of an IPv4 or IPv6 socket address ("192.0.2.1",
/// "2001:db8::1"); empty for any other family.
std::string socket_address_text(const sockaddr* address);

/// The peer of a connected stream socket, as the kernel reports it.
struct ConnectedPeer {
  std::string ip;
  int port = 0;
  PeerKind kind = PeerKind::Public;
};

/// Judges a connected socket again, after the connect: its peer address by
/// peer_kind, and a peer equal to the socket's own local address (other than
/// the loopback) as ThisMachine, which holds even for an address assigned
/// after the interfaces were last read. Nothing when the socket has no peer
/// or no local address to read (the caller refuses it).
std::optional<ConnectedPeer> connected_peer(int fd);

/// Loopback ports that tests register as public servers, so a fake site on
/// 127.0.0.1 can stand for the internet; empty outside tests.
std::vector<int> public_ports_for_testing();

/// While alive, the loopback port counts as a public peer. Only tests make
/// these; nothing in the program does. An address of a non-loopback
/// interface never plays a public peer, whatever its port.
class PublicForTesting {
 public:
  explicit PublicForTesting(int port);
  ~PublicForTesting();
  PublicForTesting(const PublicForTesting&) = delete;
  PublicForTesting& operator=(const PublicForTesting&) = delete;

 private:
  int port_;
};

/// While alive, this machine's address list stays as it was read when this
/// was made, as the rule sees it for a moment after any real change: an
/// address assigned meanwhile is not on it. Only tests make these.
class InterfaceAddressesHeldForTesting {
 public:
  InterfaceAddressesHeldForTesting();
  ~InterfaceAddressesHeldForTesting();
  InterfaceAddressesHeldForTesting(const InterfaceAddressesHeldForTesting&) = delete;
  InterfaceAddressesHeldForTesting& operator=(const InterfaceAddressesHeldForTesting&) = delete;
};

}  // namespace net
