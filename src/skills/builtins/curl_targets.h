// Where curl in the restricted shell may connect: the model chooses the
// address, so it must not lead to this machine or its local network
// (loopback, private, link-local, carrier NAT and the other internal
// ranges). Each host is resolved here, every address it resolves to is
// checked, and curl is pinned to the checked addresses with --resolve, so a
// name that answers differently the second time (DNS rebinding) cannot
// slip through; redirects are not followed at all (shell_options.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace skills::builtins {

/// How hosts are resolved and which addresses count as internal. Tests
/// replace it so a local fake server can play a public host.
struct CurlAddressRule {
  /// The numeric addresses of a host name, or the resolver's error text.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolve;
  std::function<bool(const std::string& ip)> is_internal;
};

/// The rule the program uses: the system's resolver and
/// net::is_internal_address.
CurlAddressRule system_curl_address_rule();

/// Replaces the rule; none restores the system's.
void set_curl_address_rule_for_testing(std::optional<CurlAddressRule> rule);

/// The arguments that pin curl to the checked addresses of each host among
/// `addresses` (from curl_addresses): "--resolve", "host:port:a1,a2,..."
/// (IPv6 addresses in brackets) per host name; nothing for a numeric
/// address. Fails, before anything starts,
/// with "skills.shell.curlInternalAddress" when any address of a host is
/// internal, "skills.shell.curlUnresolved" when a name does not resolve, and
/// "skills.shell.curlUncheckedHost" for an address whose host this check
/// cannot read the way curl would (anything but letters, digits, dots,
/// hyphens and underscores, more than one "@", a bad port).
Result<std::vector<std::string>> pin_curl_addresses(const std::vector<std::string>& addresses, bool is_zh);

/// The ports of `addresses` (each once), for the kernel to hold curl to
/// where it can; addresses this check cannot read add none (pinning has
/// refused them already).
std::vector<uint16_t> curl_ports(const std::vector<std::string>& addresses);

}  // namespace skills::builtins
