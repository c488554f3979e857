// The settings reader and upsert over `app_settings`.
#include "db/settings_store.h"

#include "platform/sqlite.h"

namespace settings {

std::optional<std::string> get_app_setting(const sqlite::Connection& connection, std::string_view key) {
  auto value = connection.query_optional("SELECT value FROM app_settings WHERE key = ?1",
                                         [](const sqlite::Statement& row) { return row.column_text(0); }, key);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

std::string get_app_setting_or(const sqlite::Connection& connection, std::string_view key,
                               std::string_view fallback) {
  auto value = get_app_setting(connection, key);
  if (!value) return std::string(fallback);
  return std::move(*value);
}

Status upsert_app_setting(const sqlite::Connection& connection, std::string_view key, std::string_view value) {
  auto changed = connection.execute(
      "INSERT INTO app_settings (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      key, value);
  if (!changed.ok()) return changed.take_error();
  return {};
}

}  // namespace settings
