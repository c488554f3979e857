// The address browser_automation's open_external hands to the desktop
// browser, under the outbound-address rule. The desktop browser carries the
// user's cookies and reaches whatever this machine reaches, so a page or a
// reply that names a loopback "factory reset" address, a router's page or a
// service bound to one of this machine's addresses must not get it opened.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace skills::builtins {

/// The address to hand the desktop opener for `url` (an http or https
/// address that passed check_browser_url): its host as the browser reads it
/// (percent-decoding and international names made ASCII as browsers do),
/// resolved here, every address it resolves to public under net::peer_kind;
/// the address is put together again with that host, so the browser is
/// given exactly the host that was judged. Fails with
/// "skills.browser.openRefused" in the interface language, naming the
/// refused address (and the name it came from) and why: an internal or own
/// address, a name that does not resolve here (where it leads cannot be
/// checked), or an address the two readings could disagree on (a backslash
/// in its authority, a host that is no valid name).
///
/// Left open: the browser resolves the name again itself, so a name that
/// answers differently a moment later is not caught here.
Result<std::string> external_address(std::string_view url, bool is_zh);

}  // namespace skills::builtins
