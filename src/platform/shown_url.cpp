// Taking credentials out of an address before it is shown.
#include "platform/shown_url.h"

#include <cctype>

namespace http {

namespace {

bool is_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool keeps_user(std::string_view scheme) {
  std::string lowered;
  for (char c : scheme) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lowered == "ssh" || lowered == "git+ssh" || lowered == "ssh+git";
}

// `parts` with the user information removed with its "@", or cut to the
// user before a ":" when `keep_user`.
std::string without(const UserInfoParts& parts, bool keep_user) {
  std::string out(parts.head);
  if (keep_user) {
    out.append(parts.user_info.substr(0, parts.user_info.find(':')));
    out.push_back('@');
  }
  out.append(parts.rest);
  return out;
}

}  // namespace

UserInfoParts split_user_info(std::string_view address) {
  UserInfoParts parts;
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return parts;
  const size_t authority_start = scheme_end + 3;
  const size_t authority_end = address.find_first_of("/?#", authority_start);
  const std::string_view authority = address.substr(
      authority_start, authority_end == std::string_view::npos ? std::string_view::npos : authority_end - authority_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return parts;
  parts.head = address.substr(0, authority_start);
  parts.user_info = authority.substr(0, at);
  parts.rest = address.substr(authority_start + at + 1);
  parts.has_user_info = true;
  return parts;
}

std::string address_without_credentials(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos && is_scheme(address.substr(0, scheme_end))) {
    const UserInfoParts parts = split_user_info(address);
    if (!parts.has_user_info) return std::string(address);
    return without(parts, keeps_user(address.substr(0, scheme_end)));
  }
  // git's scp-like form: a ":" before any "/", the user before an "@".
  const size_t colon = address.find(':');
  const size_t slash = address.find('/');
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon)) {
    return std::string(address);
  }
  const size_t at = address.substr(0, slash).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  if (address.substr(0, at).find(':') == std::string_view::npos) return std::string(address);
  return without(UserInfoParts{{}, address.substr(0, at), address.substr(at + 1), true}, true);
}

}  // namespace http
