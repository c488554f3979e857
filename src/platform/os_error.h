// Operating-system errors as display text: the system's message followed by
// its error number, e.g. "File exists (os error 17)".
#pragma once

#include <string>

#include "platform/result.h"

namespace oserr {

/// "<strerror text> (os error <code>)".
std::string text(int code);

/// The same text as an Error.
inline Error error(int code) { return fail(text(code)); }

}  // namespace oserr
