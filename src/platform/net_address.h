// What kind of network address a peer has: outside addresses that come from
// a page or a redirect must not lead a request to this machine or its local
// network.
#pragma once

#include <string_view>

namespace net {

/// True for an IP address in text form (IPv4 dotted, IPv6 with or without
/// brackets) that is loopback, private, link-local, unspecified or in the
/// shared address space of carrier NAT, IPv4-mapped IPv6 forms included.
/// A text that is no IP address is not internal.
bool is_internal_address(std::string_view ip);

}  // namespace net
