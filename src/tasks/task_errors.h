// Task code reports failures as catalogue keys beginning "tasks."; this turns
// them into the user's language at the subsystem's edge.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace tasks {

/// The catalogue text of `text` when it is a "tasks." key (the empty text for
/// a key the catalogue lacks); any other text unchanged. Never fails.
std::string translate_error(bool is_zh, std::string_view text);

/// The error of `result` translated as above.
Error translated(bool is_zh, const std::string& text);

}  // namespace tasks
