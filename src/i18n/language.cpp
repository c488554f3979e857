// UI-language resolution: the user's choice, then the language the interface
// resolved, then the process locale. Nothing is cached.
#include "i18n/language.h"

#include <optional>
#include <string>
#include <string_view>

#include "db/settings_store.h"
#include "platform/locale.h"
#include "platform/text.h"

namespace i18n {

namespace {

constexpr std::string_view kChinese = "zh-CN";
constexpr std::string_view kSystem = "system";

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
  return locale::system_is_zh();
}

}  // namespace i18n
