// UI-language resolution: the user's choice, then the language the interface
// resolved, then the process locale. Nothing is cached.
#include "i18n/language.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/text.h"
#include "settings/store.h"

namespace i18n {

namespace {

constexpr std::string_view kChinese = "zh-CN";
constexpr std::string_view kSystem = "system";
constexpr std::array<std::string_view, 3> kLocaleVariables = {"LC_ALL", "LC_MESSAGES", "LANG"};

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
  std::string lower = text::ascii_lower(locale);
  return lower == "zh" || text::starts_with(lower, "zh-cn") || text::starts_with(lower, "zh-hans") ||
         text::starts_with(lower, "zh_");
}

}  // namespace

bool ui_language_is_zh(const sqlite::Connection& connection) {
  // Both settings are read on every call, before anything is decided.
  std::string choice = settings::get_app_setting(connection, "ui.language").value_or("");
  std::optional<std::string> resolved = settings::get_app_setting(connection, "ui.language.resolved");

  std::string_view trimmed_choice = text::trim_view(choice);
  if (trimmed_choice == kChinese) return true;
  if (!trimmed_choice.empty() && trimmed_choice != kSystem) return false;

  std::string_view trimmed_resolved = resolved ? text::trim_view(*resolved) : std::string_view();
  if (!trimmed_resolved.empty()) return trimmed_resolved == kChinese;
  return system_locale_is_zh();
}

bool system_locale_is_zh() {
  std::optional<std::string> locale = first_locale();
  return locale && locale_names_chinese(*locale);
}

}  // namespace i18n
