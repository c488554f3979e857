// Resolving an agent's provider selector.
#include "models/context_provider.h"

#include <optional>
#include <string>

#include "i18n/language.h"
#include "models/provider_record.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace workflow::context {

namespace {

constexpr const char* kById =
    "SELECT id, name, base_url, api_key, model, temperature, is_default, capabilities_json, created_at, updated_at "
    "FROM model_providers WHERE id = ?1";

constexpr const char* kNewestByName =
    "SELECT id, name, base_url, api_key, model, temperature, is_default, capabilities_json, created_at, updated_at "
    "FROM model_providers WHERE name = ?1 ORDER BY updated_at DESC LIMIT 1";

/// The one row `sql` selects for `key`; no row, a failed query and an
/// unreadable row all count as none, since the caller falls back anyway.
std::optional<ModelProvider> find_provider(const sqlite::Connection& connection, const char* sql,
                                           const std::string& key) {
  auto row = connection.query_optional(sql, settings::map_provider_row, key);
  if (!row.ok() || !row->has_value() || !(*row)->ok()) return std::nullopt;
  return (*row)->take_value();
}

}  // namespace

ModelSettings resolve_model_provider(const sqlite::Connection& connection, std::string_view selector) {
  const std::string trimmed = text::trim(selector);
  if (trimmed.empty()) return settings::load_active_model_settings(connection);
  std::optional<ModelProvider> provider = find_provider(connection, kById, trimmed);
  if (!provider) provider = find_provider(connection, kNewestByName, trimmed);
  if (!provider) return settings::load_active_model_settings(connection);
  return settings::provider_model_settings(connection, *provider, i18n::ui_language_is_zh(connection));
}

}  // namespace workflow::context
