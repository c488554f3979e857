// Argument readers shared by the built-ins. The model's arguments are taken
// as they come: nothing is converted, and a value of the wrong JSON type
// counts as absent.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

/// The member `key` when the arguments are an object and it is a JSON string;
/// the empty text otherwise (missing, null, number, array, ...). Untrimmed.
std::string text_arg(const json& arguments, std::string_view key);

/// text_arg trimmed of Unicode white space; empty fails with
/// "skills.missingArg" naming `key`.
Result<std::string> required_text(const json& arguments, std::string_view key, bool is_zh);

/// text_arg trimmed of Unicode white space, or `fallback` when that is empty.
std::string optional_text(const json& arguments, std::string_view key, std::string_view fallback);

/// True only for the JSON literal true under "overwrite".
bool overwrite_flag(const json& arguments);

}  // namespace skills::builtins
