// The active model settings: the one record every model caller works from,
// the rule that picks the active provider (default mark, then newest
// update), the fallback to the four legacy settings keys, and the save that
// writes both.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/provider_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

/// What a model request needs. `apiKey` holds the key to send (opened) when
/// the record comes from load_active_model_settings or
/// provider_model_settings; records answered to the page hold it masked.
struct ModelSettings {
  std::optional<std::string> providerId;    // unset for the legacy settings
  std::optional<std::string> providerName;  // display name; unset for the legacy settings
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  double temperature = 0.7;
  /// A key is stored but does not open under this install's secret key
  /// (apiKey is then empty). Never sent to the page.
  bool apiKeyLost = false;
};

namespace settings {

/// The legacy temperature when the setting is missing or unreadable.
inline constexpr double kDefaultTemperature = 0.7;

/// The record as a JSON object, keys in declared order, unset ids as null.
json model_settings_to_json(const ModelSettings& settings);

/// Reads the argument "settings": baseUrl, apiKey and model strings,
/// temperature a number (all required); providerId and providerName absent,
/// null or strings; other keys ignored. Fails naming the field.
Result<ModelSettings> read_model_settings(const json& value);

/// The active provider row: "ORDER BY is_default DESC, updated_at DESC
/// LIMIT 1". An empty table fails with "Query returned no rows".
Result<ModelProvider> query_active_provider(const sqlite::Connection& connection);

/// A provider row as model settings: display name in the interface
/// language, fields as stored, the key opened (a key that cannot be opened
/// gives the empty key and a log warning).
ModelSettings provider_model_settings(const sqlite::Connection& connection, const ModelProvider& provider, bool is_zh);

/// The settings of the active provider, or of the legacy keys when no row
/// can be read. Never fails; takes no lock (the caller holds the
/// connection). The key is opened, ready to send.
ModelSettings load_active_model_settings(const sqlite::Connection& connection);

/// Reads a legacy temperature text: a whole decimal number (sign, digits,
/// point, exponent; inf and nan in any case); anything else gives 0.7.
double parse_legacy_temperature(std::string_view text);

/// The shortest decimal text, without an exponent, that reads back as
/// `value` ("0", "2", "0.7", "1.25").
std::string temperature_text(double value);

/// Trims the texts, checks the base URL ("common.required.baseUrl"), writes
/// the four legacy keys (the key sealed, the temperature clamped to 0..2)
/// and the same values into the active provider row, then returns the
/// active settings read again. A key equal to the masked form of the active
/// key keeps the active key. Fails with a database or secret-store error
/// text; writes before the failure stay.
Result<ModelSettings> save_model_settings(const sqlite::Connection& connection, const ModelSettings& input);

}  // namespace settings
