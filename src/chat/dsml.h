// Tool calls written as text: some models put their calls into the reply as
// a mark-up ("DSML", tags built from the full-width bar "｜") instead of the
// tool_calls field. The full-width form is parsed into calls; that and other
// mark-ups are recognised so a reply never shows them as if they were an
// answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/tool_decision.h"

namespace chat::dsml {

/// The well-formed invokes of `content`, in order of appearance, each under a
/// new id "tool_<uuid>" with its parameters as compact JSON (keys sorted; a
/// parameter whose trimmed text is a JSON value is that value, otherwise a
/// string). An invoke without a name is skipped; one without its closing tag
/// ends the scan. Never fails.
std::vector<tools::call::ToolCall> parse_invokes(std::string_view content);

/// The value of the first name="..." in a tag, unescaped and untrimmed; none
/// when the attribute or its closing quote is missing.
std::optional<std::string> extract_name_attribute(std::string_view tag);

/// Whether the text carries tool-call mark-up of any kind: tool_calls,
/// <tool_call, <function, invoke or parameter name attributes, or DSML tags
/// with full-width or (ignoring white space) ASCII bars. Case-insensitive.
bool contains_tool_markup(std::string_view text);

}  // namespace chat::dsml
