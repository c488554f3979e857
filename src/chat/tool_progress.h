// How a tool call is described to the user while it runs: a short action
// line built from the call's arguments, and a one-line summary of its result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chat::tools::call {

/// Characters of a tool result kept in a step's detail.
inline constexpr size_t kSummaryChars = 220;

/// "Check weather for Paris", "Search \"x\"", "Run local capability"...; for
/// arguments that are not JSON, "Preparing parameters". String values only
/// (the shell tool's "args" array excepted), used untrimmed.
std::string tool_progress_label(std::string_view name, std::string_view arguments, bool is_zh);

/// The text's words joined by single spaces, cut to kSummaryChars characters.
std::string summarize_text(std::string_view text);

}  // namespace chat::tools::call
