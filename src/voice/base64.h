// Standard Base64 (RFC 4648, "+" and "/", "=" padding) decoding in its
// canonical form, for audio the page sends.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace voice {

/// Decodes `text` as given (no white space skipped). Fails naming the
/// offending offset for a byte outside the alphabet, a length that is not a
/// multiple of 4, misplaced padding, or non-zero spare bits in the last
/// symbol.
Result<std::string> decode_base64(std::string_view text);

}  // namespace voice
