#include "platform/net_address.h"

#include <gtest/gtest.h>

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

}  // namespace
