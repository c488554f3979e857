// Query-value encoding for the built-ins that build request addresses.
#pragma once

#include <string>
#include <string_view>

namespace skills::builtins {

/// Each byte kept when it is an ASCII letter, digit, "-", ".", "_" or "~"; a
/// space as "+"; every other byte as "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

}  // namespace skills::builtins
