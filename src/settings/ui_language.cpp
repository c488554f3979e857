// Reading and storing the interface language choice.
#include "settings/ui_language.h"

#include "db/settings_store.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace settings {

namespace {

constexpr const char* kSystem = "system";

std::string resolve_language(std::string_view normalized, const std::optional<std::string>& resolved) {
  if (resolved) return text::trim_view(*resolved) == "zh-CN" ? "zh-CN" : "en";
  // "system" without a resolved language must not pin English: an empty
  // resolved setting makes the language flag ask the environment.
  if (normalized == kSystem) return "";
  return std::string(normalized);
}

}  // namespace

std::string normalize_ui_language(std::string_view language) {
  std::string_view trimmed = text::trim_view(language);
  if (trimmed == "zh-CN" || trimmed == "en") return std::string(trimmed);
  return kSystem;
}

Result<std::optional<std::string>> load_ui_language(const sqlite::Connection& connection) {
  auto stored = TRY(connection.query_optional("SELECT value FROM app_settings WHERE key = ?1",
                                              [](const sqlite::Statement& row) { return row.column_text(0); },
                                              "ui.language"));
  if (!stored) return std::optional<std::string>{};
  return std::optional<std::string>(normalize_ui_language(*stored));
}

Result<std::string> store_ui_language(const sqlite::Connection& connection, std::string_view language,
                                      const std::optional<std::string>& resolved) {
  std::string normalized = normalize_ui_language(language);
  TRY(upsert_app_setting(connection, "ui.language", normalized));
  TRY(upsert_app_setting(connection, "ui.language.resolved", resolve_language(normalized, resolved)));
  return normalized;
}

}  // namespace settings
