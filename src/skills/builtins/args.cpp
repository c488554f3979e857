// Argument readers shared by the built-ins.
#include "skills/builtins/args.h"

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace skills::builtins {

// Folds missing, mistyped and blank arguments into one empty text, which required_text reports as
// an error and optional_text replaces with the fallback; overwrite_flag likewise falls back to
// false.
std::string text_arg(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return {};
  return jsonx::get_string(arguments, key).value_or(std::string());
}

Result<std::string> required_text(const json& arguments, std::string_view key, bool is_zh) {
  std::string value = text::trim(text_arg(arguments, key));
  if (value.empty()) return fail(i18n::format_with_text(is_zh, "skills.missingArg", "key", key));
  return value;
}

std::string optional_text(const json& arguments, std::string_view key, std::string_view fallback) {
  std::string value = text::trim(text_arg(arguments, key));
  // The test follows the trim, so "  " also gives the fallback, while " a " returns "a".
  if (value.empty()) return std::string(fallback);
  return value;
}

bool overwrite_flag(const json& arguments) {
  if (!arguments.is_object()) return false;
  return jsonx::get_bool(arguments, "overwrite").value_or(false);
}

}  // namespace skills::builtins
