// Classifying an address by its numeric ranges and by the addresses this
// machine's interfaces carry. The ranges are kept as CIDR text so the same
// table can be handed to the browser worker unchanged.
#include "platform/net_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace net {

namespace {

/// Addresses no public service answers on: this machine, local networks,
/// and ranges reserved for documentation, benchmarks, multicast and future
/// use (a connection there reaches nothing public, or something local).
constexpr std::string_view kRefused[] = {
    "0.0.0.0/8",        // "this network"
    "10.0.0.0/8",       // private
    "100.64.0.0/10",    // carrier NAT
    "127.0.0.0/8",      // loopback
    "169.254.0.0/16",   // link-local (cloud metadata services live here)
    "172.16.0.0/12",    // private
    "192.0.0.0/24",     // protocol assignments
    "192.0.2.0/24",     // documentation
    "192.88.99.0/24",   // former 6to4 relays
    "192.168.0.0/16",   // private
    "198.18.0.0/15",    // benchmarking
    "198.51.100.0/24",  // documentation
    "203.0.113.0/24",   // documentation
    "224.0.0.0/4",      // multicast
    "240.0.0.0/4",      // reserved, 255.255.255.255 included
    "::/96",            // unspecified, loopback, old IPv4-compatible forms
    "64:ff9b:1::/48",   // NAT64 for local networks
    "100::/64",         // discard
    "2001::/32",        // Teredo: the tunnel's far end is not what the address says
    "2001:2::/48",      // benchmarking
    "2001:db8::/32",    // documentation
    "3fff::/20",        // documentation
    "fc00::/7",         // unique local
    "fe80::/10",        // link-local
    "fec0::/10",        // former site-local
    "ff00::/8",         // multicast
};

/// IPv6 forms that stand for an IPv4 peer: judged by that peer.
constexpr std::pair<std::string_view, int> kEmbeddedV4[] = {
    {"::ffff:0:0/96", 12},   // IPv4-mapped
    {"64:ff9b::/96", 12},    // NAT64
    {"2002::/16", 2},        // 6to4
};

using V6 = std::array<uint8_t, 16>;

/// One parsed range: IPv4 ranges are held as IPv4-mapped IPv6 so one
/// comparison serves both families.
struct Range {
  V6 prefix{};
  int bits = 0;
  int offset = 0;  // embedded ranges only
};

V6 mapped(const std::array<uint8_t, 4>& v4) {
  V6 out{};
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::copy(v4.begin(), v4.end(), out.begin() + 12);
  return out;
}

/// Parses "address/bits"; the table is ours, so a bad entry is a programmer
/// error that makes the range match nothing.
Range parse_range(std::string_view cidr) {
  Range range;
  auto slash = cidr.find('/');
  std::string address(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) {
    range.prefix = mapped(v4);
    range.bits = 96 + bits;
    return range;
  }
  if (::inet_pton(AF_INET6, address.c_str(), range.prefix.data()) == 1) range.bits = bits;
  else range.bits = 129;
  return range;
}

bool in_range(const V6& address, const Range& range) {
  if (range.bits > 128) return false;
  int full = range.bits / 8;
  if (!std::equal(address.begin(), address.begin() + full, range.prefix.begin())) return false;
  int rest = range.bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (address[full] & mask) == (range.prefix[full] & mask);
}

struct Table {
  std::vector<Range> refused;
  std::vector<Range> embedded;
  InternalRanges texts;
};

const Table& table() {
  static const Table parsed = [] {
    Table t;
    for (auto cidr : kRefused) {
      t.refused.push_back(parse_range(cidr));
      t.texts.refused.emplace_back(cidr);
    }
    for (auto [cidr, offset] : kEmbeddedV4) {
      Range range = parse_range(cidr);
      range.offset = offset;
      t.embedded.push_back(range);
      t.texts.embedded_v4.push_back({std::string(cidr), offset});
    }
    return t;
  }();
  return parsed;
}

bool in_refused_range(const V6& address) {
  const auto& ranges = table().refused;
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return in_range(address, r); });
}

/// The IPv4 address an IPv6 form stands for (mapped, NAT64, 6to4), mapped
/// back into IPv6 bytes; nothing for any other address.
std::optional<V6> embedded_v4(const V6& address) {
  for (const Range& range : table().embedded) {
    if (!in_range(address, range)) continue;
    std::array<uint8_t, 4> v4{};
    std::copy_n(address.begin() + range.offset, 4, v4.begin());
    return mapped(v4);
  }
  return std::nullopt;
}

bool refused(const V6& address) {
  if (auto v4 = embedded_v4(address)) return in_refused_range(*v4);
  return in_refused_range(address);
}

/// The address as IPv6 bytes (IPv4 mapped), or nothing for a text that is
/// no IP address.
std::optional<V6> parse_address(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  // A zone ("fe80::1%eth0") names an interface, not another address.
  if (auto percent = ip.find('%'); percent != std::string_view::npos) ip = ip.substr(0, percent);
  const std::string text(ip);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return mapped(v4);
  V6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<V6> socket_address(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    std::array<uint8_t, 4> v4{};
    std::memcpy(v4.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return mapped(v4);
  }
  if (address->sa_family == AF_INET6) {
    V6 v6{};
    std::memcpy(v6.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
    return v6;
  }
  return std::nullopt;
}

std::string address_text(const V6& address) {
  char text[INET6_ADDRSTRLEN] = {};
  static const Range v4_mapped = parse_range("::ffff:0:0/96");
  if (in_range(address, v4_mapped)) {
    ::inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

bool is_loopback(const V6& address) {
  static const Range v4 = parse_range("127.0.0.0/8");
  static const Range v6 = parse_range("::1/128");
  return in_range(address, v4) || in_range(address, v6);
}

/// This machine's interface addresses, read again once the last reading is
/// older than kInterfaceAddressesLifetime (unless a test holds it). A failed
/// reading keeps the one before: an address list that is briefly stale is
/// better than none.
class InterfaceAddresses {
 public:
  std::vector<V6> current() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (holds_ == 0 && (!read_once_ || now - read_at_ >= kInterfaceAddressesLifetime)) {
      if (auto fresh = read()) {
        addresses_ = std::move(*fresh);
        read_once_ = true;
        read_at_ = now;
      }
    }
    return addresses_;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    if (holds_++ > 0) return;
    if (auto fresh = read()) {
      addresses_ = std::move(*fresh);
      read_once_ = true;
    }
  }

  void release() {
    std::lock_guard lock(mutex_);
    if (holds_ > 0 && --holds_ == 0) read_once_ = false;
  }

 private:
  static std::optional<std::vector<V6>> read() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<V6> out;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
      auto address = socket_address(entry->ifa_addr);
      if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
    }
    ::freeifaddrs(list);
    return out;
  }

  std::mutex mutex_;
  std::vector<V6> addresses_;
  bool read_once_ = false;
  std::chrono::steady_clock::time_point read_at_{};
  int holds_ = 0;
};

InterfaceAddresses& interface_addresses() {
  static InterfaceAddresses addresses;
  return addresses;
}

/// True when the address, or the IPv4 address an IPv6 form carries, is one
/// this machine's interfaces carry.
bool is_own(const V6& address) {
  const std::vector<V6> own = interface_addresses().current();
  auto carried = [&own](const V6& a) { return std::find(own.begin(), own.end(), a) != own.end(); };
  if (carried(address)) return true;
  auto v4 = embedded_v4(address);
  return v4 && carried(*v4);
}

std::mutex testing_mutex;
std::vector<int>& testing_ports() {
  static std::vector<int> ports;
  return ports;
}

bool plays_public_for_testing(int port) {
  std::lock_guard lock(testing_mutex);
  const auto& ports = testing_ports();
  return std::find(ports.begin(), ports.end(), port) != ports.end();
}

PeerKind kind_of(const V6& address, int port) {
  if (is_loopback(address)) return plays_public_for_testing(port) ? PeerKind::Public : PeerKind::Reserved;
  if (is_own(address)) return PeerKind::ThisMachine;
  return refused(address) ? PeerKind::Reserved : PeerKind::Public;
}

}  // namespace

std::string_view peer_kind_text(PeerKind kind) {
  switch (kind) {
    case PeerKind::Public: return "";
    case PeerKind::Reserved: return "a local, private or reserved address";
    case PeerKind::ThisMachine: return "an address of this machine";
  }
  return "";
}

Refusal refusal_of(PeerKind kind) { return kind == PeerKind::ThisMachine ? Refusal::ThisMachine : Refusal::Internal; }

bool is_internal_address(std::string_view ip) {
  auto address = parse_address(ip);
  return address && (refused(*address) || is_own(*address));
}

bool is_own_address(std::string_view ip) {
  auto address = parse_address(ip);
  return address && is_own(*address);
}

std::vector<std::string> own_addresses() {
  std::vector<std::string> out;
  for (const V6& address : interface_addresses().current()) out.push_back(address_text(address));
  return out;
}

const InternalRanges& internal_ranges() { return table().texts; }

PeerKind peer_kind(std::string_view ip, int port) {
  auto address = parse_address(ip);
  return address ? kind_of(*address, port) : PeerKind::Public;
}

bool is_internal_peer(std::string_view ip, int port) { return peer_kind(ip, port) != PeerKind::Public; }

std::string socket_address_text(const sockaddr* address) {
  auto parsed = socket_address(address);
  return parsed ? address_text(*parsed) : std::string();
}

std::optional<ConnectedPeer> connected_peer(int fd) {
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  sockaddr_storage local{};
  socklen_t local_length = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return std::nullopt;
  }
  auto peer_address = socket_address(reinterpret_cast<const sockaddr*>(&peer));
  auto local_address = socket_address(reinterpret_cast<const sockaddr*>(&local));
  if (!peer_address || !local_address) return std::nullopt;
  const int port = ntohs(peer.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_port
                                                   : reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
  ConnectedPeer out{address_text(*peer_address), port, kind_of(*peer_address, port)};
  // The kernel picks the local address on the interface the packets leave
  // by; it is the peer's own address only when the peer is this machine.
  if (out.kind == PeerKind::Public && !is_loopback(*peer_address) && *peer_address == *local_address) {
    out.kind = PeerKind::ThisMachine;
  }
  return out;
}

std::vector<int> public_ports_for_testing() {
  std::lock_guard lock(testing_mutex);
  return testing_ports();
}

PublicForTesting::PublicForTesting(int port) : port_(port) {
  std::lock_guard lock(testing_mutex);
  testing_ports().push_back(port);
}

PublicForTesting::~PublicForTesting() {
  std::lock_guard lock(testing_mutex);
  auto& ports = testing_ports();
  if (auto it = std::find(ports.begin(), ports.end(), port_); it != ports.end()) ports.erase(it);
}

InterfaceAddressesHeldForTesting::InterfaceAddressesHeldForTesting() { interface_addresses().hold(); }
InterfaceAddressesHeldForTesting::~InterfaceAddressesHeldForTesting() { interface_addresses().release(); }

}  // namespace net
