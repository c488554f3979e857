// Classifying an address by its numeric ranges.
#include "platform/net_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace net {

namespace {

bool internal_v4(const std::array<uint8_t, 4>& a) {
  return a[0] == 0 ||                                    // 0.0.0.0/8, "this network"
         a[0] == 10 ||                                   // 10.0.0.0/8
         a[0] == 127 ||                                  // loopback
         (a[0] == 100 && (a[1] & 0xC0) == 64) ||         // 100.64.0.0/10, carrier NAT
         (a[0] == 169 && a[1] == 254) ||                 // link-local
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||         // 172.16.0.0/12
         (a[0] == 192 && a[1] == 168);                   // 192.168.0.0/16
}

bool internal_v6(const std::array<uint8_t, 16>& a) {
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (zero_prefix && a[10] == 0xFF && a[11] == 0xFF) return internal_v4({a[12], a[13], a[14], a[15]});  // ::ffff:v4
  bool all_zero_but_last = zero_prefix && a[10] == 0 && a[11] == 0 && a[12] == 0 && a[13] == 0 && a[14] == 0;
  if (all_zero_but_last && (a[15] == 0 || a[15] == 1)) return true;  // :: and ::1
  if ((a[0] & 0xFE) == 0xFC) return true;                            // fc00::/7, unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;            // fe80::/10, link-local
  return false;
}

}  // namespace

bool is_internal_address(std::string_view ip) {
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  const std::string text(ip);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return internal_v4(v4);
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return internal_v6(v6);
  return false;
}

}  // namespace net
