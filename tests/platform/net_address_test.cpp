#include "platform/net_address.h"

#include <gtest/gtest.h>

namespace {

TEST(NetAddress, LoopbackPrivateAndLinkLocalRangesAreInternal) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.255.0.9", true},     {"10.1.2.3", true},        {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},     {"172.15.0.1", false},     {"192.168.1.10", true},
      {"192.169.1.10", false},   {"169.254.169.254", true}, {"100.64.0.1", true},      {"100.128.0.1", false},
      {"0.0.0.0", true},         {"8.8.8.8", false},        {"93.184.216.34", false},  {"::1", true},
      {"[::1]", true},           {"::", true},              {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},        {"fc00::1", true},         {"fd12:3456::1", true},    {"2001:4860::8888", false},
      {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"localhost", false},      {"", false},
      {"999.1.1.1", false},
  };
  for (const auto& [ip, internal] : cases) EXPECT_EQ(net::is_internal_address(ip), internal) << ip;
}

}  // namespace
