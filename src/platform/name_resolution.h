// The addresses a host name resolves to here, for the outbound rule's own
// lookups: the target a request asks the user's proxy for, the targets of
// the run's checking proxy, a page the desktop browser is to open. The
// address that was judged is the address that is used or handed on, so a
// name that answers differently the next time (DNS rebinding) cannot move a
// request somewhere else between the check and the connection.
//
// Tests stand in for DNS with `NameForTesting`: a name only they know (a
// rebinding name, a public-looking one) resolves to the addresses they give.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace net {

/// The numeric addresses of `host` (IPv4 and IPv6, as text without
/// brackets or zone), in the resolver's order and without repeats; a
/// numeric host gives itself in its canonical form (getaddrinfo's reading:
/// "127.1" and "0x7f.0.0.1" are 127.0.0.1). Empty when the name does not
/// resolve. A name a test registered gives its registered addresses.
std::vector<std::string> resolve_host(std::string_view host);

/// While alive, `resolve_host(name)` (compared ignoring ASCII case and a
/// final dot) answers `addresses` instead of asking the system's resolver.
/// Only tests make these; a later one for the same name wins while it
/// lives.
class NameForTesting {
 public:
  NameForTesting(std::string name, std::vector<std::string> addresses);
  ~NameForTesting();
  NameForTesting(const NameForTesting&) = delete;
  NameForTesting& operator=(const NameForTesting&) = delete;

 private:
  std::string name_;
  size_t id_;
};

}  // namespace net
