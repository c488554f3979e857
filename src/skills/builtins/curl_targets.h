// Where curl in the restricted shell may connect: the model chooses the
// address, so it must not lead to this machine or its local network
// (loopback, private, link-local, carrier NAT and the other internal
// ranges). Each host is resolved here and every address it resolves to is
// checked before curl starts, so a refusal reads in words the model can act
// on. The boundary is the run's checking proxy, the only way out curl has:
// it resolves and checks every address again when curl connects, so a name
// that answers differently the second time (DNS rebinding) cannot slip
// through; redirects are not followed at all (shell_options.h).
#pragma once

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

/// Checks the host of each of `addresses` (from curl_addresses): every
/// address a name resolves to must be public. Fails, before anything
/// starts, with "skills.shell.curlInternalAddress" when any address of a
/// host is internal, "skills.shell.curlUnresolved" when a name does not
/// resolve, and "skills.shell.curlUncheckedHost" for an address whose host
/// this check cannot read the way curl would (anything but letters, digits,
/// dots, hyphens and underscores, more than one "@", a bad port).
Status check_curl_addresses(const std::vector<std::string>& addresses, bool is_zh);

}  // namespace skills::builtins
