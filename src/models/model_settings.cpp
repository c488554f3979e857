// The active-provider rule, the legacy fallback and the settings save.
#include "models/model_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "db/schema.h"
#include "db/settings_store.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "settings/api_keys.h"
#include "settings/base_url_credentials.h"

namespace settings {

namespace {

// Leaves providerId and providerName unset, which marks the record as legacy. A missing
// temperature arrives as empty text, which parse_legacy_temperature turns into 0.7. The key and
// the address report through the same apiKeyLost flag.
ModelSettings legacy_model_settings(const sqlite::Connection& connection) {
  ModelSettings settings;
  settings.temperature = parse_legacy_temperature(get_app_setting_or(connection, "model_temperature", ""));
  settings.apiKey =
      open_api_key_or_empty(connection, get_app_setting_or(connection, "model_api_key", ""), &settings.apiKeyLost);
  settings.baseUrl = open_base_url_or_bare(
      connection, get_app_setting_or(connection, "model_base_url", db::schema::kDefaultModelBaseUrl), &settings.apiKeyLost);
  settings.model = get_app_setting_or(connection, "model_name", "");
  return settings;
}

/// The key the form's masked value stands for: the active row's, or the
/// legacy setting's when there is no row.
std::string active_key(const sqlite::Connection& connection, const Result<ModelProvider>& active) {
  if (active.ok()) return open_api_key_or_empty(connection, active->apiKey);
  return open_api_key_or_empty(connection, get_app_setting_or(connection, "model_api_key", ""));
}

/// The same for the base address, whose credentials the form shows masked.
std::string active_base_url(const sqlite::Connection& connection, const Result<ModelProvider>& active) {
  if (active.ok()) return open_base_url_or_bare(connection, active->baseUrl);
  return open_base_url_or_bare(connection,
                               get_app_setting_or(connection, "model_base_url", db::schema::kDefaultModelBaseUrl));
}

}  // namespace

// Copies key and address as they stand. A record from load_active_model_settings holds them
// opened, so the caller must mask them before the result goes to the page. apiKeyLost is left out.
json model_settings_to_json(const ModelSettings& settings) {
  json out = json::object();
  out["providerId"] = jsonx::or_null(settings.providerId);
  out["providerName"] = jsonx::or_null(settings.providerName);
  out["baseUrl"] = settings.baseUrl;
  out["apiKey"] = settings.apiKey;
  out["model"] = settings.model;
  out["temperature"] = settings.temperature;
  return out;
}

// Stops at the first bad field, in the order read here. Texts are neither trimmed nor checked for
// blanks and the temperature has no range check; save_model_settings does that.
Result<ModelSettings> read_model_settings(const json& value) {
  TRY(jsonx::require_object(value, "ModelSettings"));
  ModelSettings settings;
  settings.providerId = TRY(jsonx::optional_string(value, "providerId"));
  settings.providerName = TRY(jsonx::optional_string(value, "providerName"));
  settings.baseUrl = TRY(jsonx::require_string(value, "baseUrl"));
  settings.apiKey = TRY(jsonx::require_string(value, "apiKey"));
  settings.model = TRY(jsonx::require_string(value, "model"));
  settings.temperature = TRY(jsonx::require_number(value, "temperature"));
  return settings;
}

// The default mark outranks age. With rows (is_default 0, updated_at 300), (1, 100) and (1, 200)
// the third wins; if no row is marked, the newest one does.
Result<ModelProvider> query_active_provider(const sqlite::Connection& connection) {
  static const std::string sql = "SELECT " + std::string(kProviderColumns) +
                                 " FROM model_providers ORDER BY is_default DESC, updated_at DESC LIMIT 1";
  return TRY(connection.query_row(sql, map_provider_row));
}

ModelSettings provider_model_settings(const sqlite::Connection& connection, const ModelProvider& provider, bool is_zh) {
  ModelSettings settings;
  settings.providerId = provider.id;
  settings.providerName = localize_provider_name(provider.name, is_zh);
  settings.apiKey = open_api_key_or_empty(connection, provider.apiKey, &settings.apiKeyLost);
  // Credentials in the address are sent only from here, like the key.
  settings.baseUrl = open_base_url_or_bare(connection, provider.baseUrl, &settings.apiKeyLost);
  settings.model = provider.model;
  settings.temperature = provider.temperature;
  return settings;
}

ModelSettings load_active_model_settings(const sqlite::Connection& connection) {
  auto active = query_active_provider(connection);
  // Every failure of the query leads to the legacy keys, not only an empty table.
  if (!active.ok()) return legacy_model_settings(connection);
  return provider_model_settings(connection, *active, i18n::ui_language_is_zh(connection));
}

double parse_legacy_temperature(std::string_view text) {
  // from_chars takes no leading plus sign; a lone one in front of digits is
  // still a number, a second sign is not.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus sign, so without this check "+-1" would be read as -1 once the
    // plus is gone.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return kDefaultTemperature;
  }
  if (text.empty()) return kDefaultTemperature;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "1.5abc" parses as 1.5 but stops at "a", so the result is
  // 0.7. A leading space and a number too large for a double also give 0.7. A readable value is
  // not clamped: "5" gives 5.
  if (error != std::errc{} || end != text.data() + text.size()) return kDefaultTemperature;
  return value;
}

std::string temperature_text(double value) {
  char buffer[64];
  // With no precision given, to_chars writes the shortest digits that read back exactly. Fixed
  // notation can outgrow the buffer: 1e100 needs 101 digits, so it fails and yields "0.7".
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc{}) return "0.7";
  return std::string(buffer, end);
}

Result<ModelSettings> save_model_settings(const sqlite::Connection& connection, const ModelSettings& input) {
  const std::string submitted_url = text::trim(input.baseUrl);
  const std::string model = text::trim(input.model);
  if (submitted_url.empty()) {
    return fail(std::string(i18n::lookup(i18n::ui_language_is_zh(connection), "common.required.baseUrl")));
  }
  // Must come before the upserts below: when there is no provider row, active_key and
  // active_base_url read the very legacy keys that those upserts overwrite.
  auto active = query_active_provider(connection);
  const std::string key = resolve_submitted_key(text::trim(input.apiKey), active_key(connection, active));
  // Key and address are both sealed before the first upsert, so a sealing failure returns with the
  // old settings still in place. The sealed texts are then used for the legacy keys and the row
  // alike.
  const std::string sealed_key = TRY(seal_api_key(connection, key));
  const std::string base_url =
      TRY(seal_base_url(connection, resolve_submitted_base_url(submitted_url, active_base_url(connection, active))));
  // Out-of-range input is corrected, not refused: 2.7 is stored as 2 and -1 as 0.
  const double temperature = std::clamp(input.temperature, 0.0, 2.0);

  TRY(upsert_app_setting(connection, "model_base_url", base_url));
  TRY(upsert_app_setting(connection, "model_api_key", sealed_key));
  TRY(upsert_app_setting(connection, "model_name", model));
  TRY(upsert_app_setting(connection, "model_temperature", temperature_text(temperature)));
  // Without a row only the legacy keys are written. With one, the row is what
  // load_active_model_settings reads, so if this update fails, later loads still see the row's old
  // values although the legacy keys are already new.
  if (active.ok()) {
    TRY(connection.execute(
        "UPDATE model_providers SET base_url = ?2, api_key = ?3, model = ?4, temperature = ?5, updated_at = ?6 "
        "WHERE id = ?1",
        active->id, base_url, sealed_key, model, temperature, util::now_ms()));
  }
  // The returned record holds the opened key, not the masked one from the form, so it has to be
  // masked before it is answered to the page.
  return load_active_model_settings(connection);
}

}  // namespace settings
