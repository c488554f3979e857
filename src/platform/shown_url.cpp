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

// `address` with the user information at [start, at) replaced: kept up to a
// ":" when `keep_user`, else removed with its "@".
std::string without(std::string_view address, size_t start, size_t at, bool keep_user) {
  std::string out(address.substr(0, start));
  if (keep_user) {
    std::string_view user = address.substr(start, at - start);
    out.append(user.substr(0, user.find(':')));
    out.push_back('@');
  }
  out.append(address.substr(at + 1));
  return out;
}

}  // namespace

std::string address_without_credentials(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end != std::string_view::npos && is_scheme(address.substr(0, scheme_end))) {
    const size_t start = scheme_end + 3;
    size_t end = address.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = address.size();
    // The last "@" of the authority: a raw "@" in a password stays on the
    // side that goes.
    const size_t at = address.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(address);
    return without(address, start, start + at, keeps_user(address.substr(0, scheme_end)));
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
  return without(address, 0, at, true);
}

}  // namespace http
