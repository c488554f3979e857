#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/network_namespace.h"

namespace {

// Each range is probed at its edges and just outside them, so a wrong prefix
// length or a byte taken from the wrong offset shows.
TEST(NetAddress, InternalRangesAndTheirEdges) {
  const std::pair<const char*, bool> cases[] = {
      // IPv4 private, loopback, link-local, carrier NAT, "this network"
      {"127.0.0.1", true},          {"127.255.0.9", true},        {"128.0.0.1", false},
      {"10.1.2.3", true},           {"11.0.0.1", false},          {"172.16.0.1", true},
      {"172.31.255.255", true},     {"172.32.0.1", false},        {"172.15.0.1", false},
      {"192.168.1.10", true},       {"192.169.1.10", false},      {"169.254.169.254", true},
      {"169.255.0.1", false},       {"100.64.0.1", true},         {"100.127.255.255", true},
      {"100.128.0.1", false},       {"100.63.255.255", false},    {"0.0.0.0", true},
      {"0.255.255.255", true},
      // benchmarking, documentation, protocol assignments, former relays
      {"198.18.0.1", true},         {"198.19.255.255", true},     {"198.17.255.255", false},
      {"198.20.0.0", false},        {"192.0.2.7", true},          {"198.51.100.1", true},
      {"203.0.113.9", true},        {"203.0.114.1", false},       {"192.0.0.8", true},
      {"192.0.1.1", false},         {"192.88.99.1", true},
      // multicast, reserved, broadcast
      {"224.0.0.1", true},          {"239.255.255.250", true},    {"240.0.0.1", true},
      {"255.255.255.255", true},    {"223.255.255.255", false},
      // public
      {"8.8.8.8", false},           {"93.184.216.34", false},     {"1.1.1.1", false},
      // IPv6
      {"::1", true},                {"[::1]", true},              {"::", true},
      {"::2", true},                {"fe80::1", true},            {"fe80::1%eth0", true},
      {"[fe80::1%25eth0]", true},   {"febf::1", true},            {"fec0::1", true},
      {"feff::1", true},            {"fc00::1", true},            {"fd12:3456::1", true},
      {"fbff::1", false},           {"ff02::1", true},            {"100::1", true},
      {"100:0:0:1::1", false},      {"2001::1", true},            {"2001:0:ffff::1", true},
      {"2001:1::1", false},         {"2001:2::1", true},          {"2001:db8::1", true},
      {"3fff::1", true},            {"3fff:1000::1", false},      {"64:ff9b:1::1", true},
      {"2001:4860::8888", false},   {"2a00:1450:4001::1", false},
      // IPv6 forms carrying an IPv4 address are judged by that address
      {"::ffff:10.0.0.1", true},    {"::ffff:8.8.8.8", false},    {"::ffff:7f00:1", true},
      {"64:ff9b::127.0.0.1", true}, {"64:ff9b::8.8.8.8", false},  {"64:ff9b::a9fe:a9fe", true},
      {"2002:7f00:1::", true},      {"2002:c0a8:101::1", true},   {"2002:808:808::1", false},
      // not addresses
      {"localhost", false},         {"", false},                  {"999.1.1.1", false},
      {"127.1", false},             {"[127.0.0.1]", true},
  };
  for (const auto& [ip, internal] : cases) EXPECT_EQ(net::is_internal_address(ip), internal) << ip;
}

TEST(NetAddress, TheRangeTableIsWellFormed) {
  const auto& ranges = net::internal_ranges();
  EXPECT_FALSE(ranges.refused.empty());
  for (const auto& cidr : ranges.refused) {
    // Each range's own first address must be refused by it.
    EXPECT_TRUE(net::is_internal_address(cidr.substr(0, cidr.find('/')))) << cidr;
  }
  ASSERT_EQ(ranges.embedded_v4.size(), 3u);
}

TEST(NetAddress, OnlyRegisteredLoopbackPortsPlayPublicPeers) {
  EXPECT_TRUE(net::is_internal_peer("127.0.0.1", 8080));
  {
    net::PublicForTesting site(8080);
    EXPECT_FALSE(net::is_internal_peer("127.0.0.1", 8080));
    EXPECT_FALSE(net::is_internal_peer("::1", 8080));
    EXPECT_TRUE(net::is_internal_peer("127.0.0.1", 8081));
    EXPECT_TRUE(net::is_internal_peer("10.0.0.1", 8080)) << "only the loopback may play";
    EXPECT_TRUE(net::is_internal_address("127.0.0.1")) << "the address itself stays internal";
  }
  EXPECT_TRUE(net::is_internal_peer("127.0.0.1", 8080));
  EXPECT_FALSE(net::is_internal_peer("8.8.8.8", 443));
}

// Every address this machine's interfaces carry is internal whatever its
// range, and is named as this machine's; the IPv6 forms that carry such an
// IPv4 address lead here too. The test seam never lets one play public.
TEST(NetAddressOwn, EveryInterfaceAddressIsThisMachine) {
  const auto own = net::own_addresses();
  EXPECT_NE(std::find(own.begin(), own.end(), "127.0.0.1"), own.end());
  EXPECT_FALSE(net::is_own_address("8.8.8.8"));
  const auto others = netns_test::non_loopback_own_addresses();
  if (others.empty()) GTEST_SKIP() << "no interface here carries an address beyond the loopback";
  net::PublicForTesting seam(443);
  for (const std::string& ip : others) {
    SCOPED_TRACE(ip);
    EXPECT_TRUE(net::is_own_address(ip));
    EXPECT_TRUE(net::is_internal_address(ip));
    EXPECT_EQ(net::peer_kind(ip, 443), net::PeerKind::ThisMachine);
    if (ip.find(':') != std::string::npos) continue;
    EXPECT_EQ(net::peer_kind("::ffff:" + ip, 443), net::PeerKind::ThisMachine);
    EXPECT_TRUE(net::is_internal_address("64:ff9b::" + ip));
  }
}

/// A listening socket on `ip` (IPv4), port chosen by the system.
int listen_on(const std::string& ip, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

int connect_to(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(NetAddressOwn, AConnectedSocketIsJudgedOnWhatItReached) {
  int port = 0;
  int listener = listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  int connected = connect_to("127.0.0.1", port);
  ASSERT_GE(connected, 0);
  auto peer = net::connected_peer(connected);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->ip, "127.0.0.1");
  EXPECT_EQ(peer->port, port);
  EXPECT_EQ(peer->kind, net::PeerKind::Reserved);
  {
    // Local and peer address are equal on the loopback: a loopback port
    // playing public must still pass.
    net::PublicForTesting seam(port);
    EXPECT_EQ(net::connected_peer(connected)->kind, net::PeerKind::Public);
  }
  int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(net::connected_peer(unconnected).has_value());
  ::close(unconnected);
  ::close(connected);
  ::close(listener);
}

// An address the machine gains after its interfaces were read is not yet
// known as its own; the connection to it still shows it: the kernel's local
// address is the peer's.
TEST(NetAddressOwn, AnAddressGainedSinceTheReadingIsCaughtOnTheConnection) {
  if (!netns_test::inside()) GTEST_SKIP() << "changes an interface: runs in the namespace of InNetworkNamespace";
  const std::string gained = "100.128.0.9";
  {
    net::InterfaceAddressesHeldForTesting held;
    ASSERT_TRUE(netns_test::add_address(gained));
    int port = 0;
    int listener = listen_on(gained, port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(net::peer_kind(gained, port), net::PeerKind::Public) << "the reading is older than the address";
    int connected = connect_to(gained, port);
    ASSERT_GE(connected, 0);
    auto peer = net::connected_peer(connected);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->kind, net::PeerKind::ThisMachine);
    ::close(connected);
    ::close(listener);
  }
  EXPECT_TRUE(net::is_own_address(gained)) << "read again once nothing holds the reading";
}

// The tables of this machine's addresses again, on a machine whose loopback
// also carries public-range addresses: refused there for being this
// machine's, which no range says.
TEST(InNetworkNamespace, OwnAddressesOfPublicRangesAreRefused) {
  if (netns_test::inside()) GTEST_SKIP() << "this is the run inside";
  auto run = netns_test::rerun_inside("NetAddressOwn.*:HttpClientOwnAddresses.*:EgressProxyOwnAddresses.*");
  if (!run) GTEST_SKIP() << "this machine gives no user and network namespace to a test";
  EXPECT_EQ(run->status, 0) << run->output;
  for (const char* test : {"NetAddressOwn.EveryInterfaceAddressIsThisMachine",
                           "NetAddressOwn.AnAddressGainedSinceTheReadingIsCaughtOnTheConnection",
                           "HttpClientOwnAddresses.AreRefusedWhateverTheirRange",
                           "HttpClientOwnAddresses.AnAddressGainedAfterTheCheckIsRefusedOnceConnected",
                           "EgressProxyOwnAddresses.AreRefusedInBothForms",
                           "EgressProxyOwnAddresses.AnAddressGainedAfterTheCheckIsRefusedOnceConnected"}) {
    EXPECT_NE(run->output.find(std::string("[       OK ] ") + test), std::string::npos) << test << "\n" << run->output;
  }
  EXPECT_EQ(run->output.find("[  SKIPPED ]"), std::string::npos) << run->output;
}

}  // namespace
