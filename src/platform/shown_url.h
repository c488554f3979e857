// Addresses as the program shows them: to a model, in a reply that may reach
// a stranger on a channel, on the page. A repository's remote or any address
// read from a configuration may carry a password or a token in its user
// information ("https://x-access-token:ghp_…@host/o/r.git", a clone made
// with a token keeps it there); what the program shows never does.
#pragma once

#include <string>
#include <string_view>

namespace http {

/// An address cut around the user information of its authority: "scheme://",
/// the user information (up to the authority's last "@", so a raw "@" in a
/// password stays inside it), and what follows the "@". `has_user_info` is
/// false (and the parts empty) for an address with no "://" or no "@" in its
/// authority.
struct UserInfoParts {
  std::string_view head;
  std::string_view user_info;
  std::string_view rest;
  bool has_user_info = false;
};
UserInfoParts split_user_info(std::string_view address);

/// `address` without the credentials in its user information. For an
/// address with a scheme ("scheme://userinfo@host…") the user information
/// goes whole, since a token often stands as the user name alone; ssh's
/// schemes keep the user name (it names the account, as in
/// "ssh://git@host/r") and lose only a password after it. The scp-like form
/// git takes ("git@host:o/r.git") keeps its user likewise and loses a
/// ":password". Anything else (a local path, text that is no address) comes
/// back unchanged. Never fails.
std::string address_without_credentials(std::string_view address);

}  // namespace http
