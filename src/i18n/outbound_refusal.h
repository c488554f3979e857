// The outbound-address rule's refusals in the interface's words. The rule
// (platform/net_address, the HTTP client's address rule, the browser tool's
// opener check) says what it refused and why; whoever tells the user about
// it words it here, in the interface language, rather than handing on the
// client's own English text.
#pragma once

#include <string>
#include <string_view>

#include "platform/net_address.h"

namespace i18n {

/// Why a refusal was made, as a clause: "it is an address of this
/// computer, where an address from outside may not lead".
std::string outbound_reason(bool is_zh, net::Refusal why);

/// "Not allowed to connect to {address}: {reason}." `address` names the
/// refused address; a caller that knows the name it came from passes both
/// (outbound_address).
std::string outbound_refusal(bool is_zh, std::string_view address, net::Refusal why);

/// How a refused address is named: "127.0.0.1 (rebind.example)" when it
/// came from a different name, else the address alone.
std::string outbound_address(std::string_view address, std::string_view host);

}  // namespace i18n
