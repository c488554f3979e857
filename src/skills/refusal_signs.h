// Whether a failed run's text shows the system refusing it a file, or a
// change of a file's flags. Programs word such refusals in their runtime's
// words (the C library's "Permission denied", Node's EACCES, Python's
// PermissionError); where the run's rules are known to refuse something a
// user would not expect, those words are the cue to say which rule it was.
#pragma once

#include <string_view>

namespace skills::execution {

/// Whether `output` holds the usual words of a refused file operation:
/// "Permission denied", "Operation not permitted", "Read-only file system",
/// the codes EACCES, EPERM and EROFS, Python's PermissionError. Compared
/// ignoring ASCII case. Never fails.
bool shows_permission_refusal(std::string_view output);

/// Whether `output` holds chattr's words for a refused change of a file's
/// flags ("while setting flags on"). Never fails.
bool shows_flag_refusal(std::string_view output);

}  // namespace skills::execution
