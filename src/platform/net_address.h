// What kind of network address a peer has: outside addresses that come from
// a model, a page or a redirect must not lead a request to this machine, its
// local network or an address no public service uses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

/// True for an IP address in text form (IPv4 dotted, IPv6 with or without
/// brackets, a zone suffix ignored) that no public service answers on:
/// unspecified, loopback, private, link-local, carrier NAT, benchmarking,
/// documentation, multicast, reserved and broadcast IPv4; unspecified,
/// loopback, unique-local, link-local, site-local, multicast, discard,
/// documentation, Teredo and local NAT64 IPv6. IPv6 forms that carry an
/// IPv4 address (mapped ::ffff:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16)
/// are judged by the IPv4 address they carry. A text that is no IP address
/// is not internal.
bool is_internal_address(std::string_view ip);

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

/// Whether a peer counts as internal for the outbound rule: an internal
/// address, unless it is a loopback port a test registered as playing a
/// public server (see `PublicForTesting`).
bool is_internal_peer(std::string_view ip, int port);

/// Loopback ports that tests register as public servers, so a fake site on
/// 127.0.0.1 can stand for the internet; empty outside tests.
std::vector<int> public_ports_for_testing();

/// While alive, the loopback port counts as a public peer. Only tests make
/// these; nothing in the program does.
class PublicForTesting {
 public:
  explicit PublicForTesting(int port);
  ~PublicForTesting();
  PublicForTesting(const PublicForTesting&) = delete;
  PublicForTesting& operator=(const PublicForTesting&) = delete;

 private:
  int port_;
};

}  // namespace net
