// The process locale's language.
#include "platform/locale.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/text.h"

namespace locale {

namespace {

constexpr std::array<std::string_view, 3> kLocaleVariables = {"LC_ALL", "LC_MESSAGES", "LANG"};

// A variable that is unset, blank or not valid UTF-8 is passed over for the next in the table,
// whose order is the precedence.
std::optional<std::string> first_locale() {
  for (std::string_view name : kLocaleVariables) {
    std::optional<std::string> value = env::get(name);
    if (!value || !text::is_valid_utf8(*value)) continue;
    std::string_view trimmed = text::trim_view(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

bool locale_names_chinese(std::string_view locale) {
  // Lower-casing first lets zh_CN.UTF-8 and zh-Hans match; zh_TW matches through "zh_", while
  // zh-TW does not.
  std::string lower = text::ascii_lower(locale);
  return lower == "zh" || text::starts_with(lower, "zh-cn") || text::starts_with(lower, "zh-hans") ||
         text::starts_with(lower, "zh_");
}

}  // namespace

bool system_is_zh() {
  // Only the first usable variable counts: LC_ALL=C with LANG=zh_CN gives false.
  std::optional<std::string> locale = first_locale();
  return locale && locale_names_chinese(*locale);
}

}  // namespace locale
