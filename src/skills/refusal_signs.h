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

/// Whether `visit` answers true for one of the lines of `output` (split at
/// '\n', without it), tried in order. Refusals are judged a line at a
/// time: a path a refusal names stands on the refusal's own line.
template <class Visit>
bool any_line(std::string_view output, Visit visit) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    if (visit(output.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

/// Whether `output` holds chattr's words for a refused change of a file's
/// flags ("while setting flags on"). Never fails.
bool shows_flag_refusal(std::string_view output);

}  // namespace skills::execution
