// Reading and writing the run view mode and the layout flags.
#include "settings/ui_preferences.h"

#include <array>

#include "db/settings_store.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace settings {

namespace {

constexpr const char* kRunViewModeKey = "run_view_mode";
constexpr const char* kRailKey = "ui.rail.collapsed";
constexpr const char* kAdvancedNavKey = "ui.nav.advancedExpanded";
constexpr const char* kRunProgressKey = "ui.runProgress.collapsed";

constexpr std::array<std::string_view, 3> kFields{"railCollapsed", "advancedNavExpanded", "runProgressCollapsed"};

}  // namespace

std::optional<bool> read_ui_flag(const sqlite::Connection& connection, std::string_view key) {
  auto stored = get_app_setting(connection, key);
  if (!stored) return std::nullopt;
  std::string_view value = text::trim_view(*stored);
  if (value == "1" || value == "true") return true;
  if (value == "0" || value == "false") return false;
  return std::nullopt;
}

std::string normalize_run_view_mode(std::string_view mode) {
  return text::trim_view(mode) == "expert" ? "expert" : "normal";
}

Result<UiPreferences> read_ui_preferences(const json& value) {
  auto record = TRY(jsonx::Record::open(value, "UiPreferences", kFields));
  UiPreferences preferences;
  preferences.railCollapsed = TRY(record.boolean("railCollapsed"));
  preferences.advancedNavExpanded = TRY(record.boolean("advancedNavExpanded"));
  preferences.runProgressCollapsed = TRY(record.boolean("runProgressCollapsed"));
  return preferences;
}

json ui_preferences_to_json(const UiPreferences& preferences) {
  json out = json::object();
  out["railCollapsed"] = preferences.railCollapsed;
  out["advancedNavExpanded"] = preferences.advancedNavExpanded;
  out["runProgressCollapsed"] = preferences.runProgressCollapsed;
  return out;
}

UiPreferences load_ui_preferences(const sqlite::Connection& connection) {
  UiPreferences preferences;
  preferences.railCollapsed = read_ui_flag(connection, kRailKey).value_or(true);
  preferences.advancedNavExpanded = read_ui_flag(connection, kAdvancedNavKey).value_or(true);
  preferences.runProgressCollapsed = read_ui_flag(connection, kRunProgressKey).value_or(true);
  return preferences;
}

Status store_ui_preferences(const sqlite::Connection& connection, const UiPreferences& preferences) {
  auto flag_text = [](bool flag) { return flag ? "1" : "0"; };
  TRY(upsert_app_setting(connection, kRailKey, flag_text(preferences.railCollapsed)));
  TRY(upsert_app_setting(connection, kAdvancedNavKey, flag_text(preferences.advancedNavExpanded)));
  TRY(upsert_app_setting(connection, kRunProgressKey, flag_text(preferences.runProgressCollapsed)));
  return {};
}

std::string load_run_view_mode(const sqlite::Connection& connection) {
  return normalize_run_view_mode(get_app_setting_or(connection, kRunViewModeKey, "normal"));
}

Result<std::string> store_run_view_mode(const sqlite::Connection& connection, std::string_view mode) {
  std::string normalized = normalize_run_view_mode(mode);
  TRY(upsert_app_setting(connection, kRunViewModeKey, normalized));
  return normalized;
}

}  // namespace settings
