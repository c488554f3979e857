// Strict reading and checking of the provider form.
#include "models/provider_input.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace settings {

// Takes the provider form in two stages: read_provider_input checks only the JSON shape and stops
// at the first bad field, and validate_provider_input then cleans the values and applies the rules
// that need a message in the user's language.
Result<ModelProviderInput> read_provider_input(const json& value) {
  TRY(jsonx::require_object(value, "ModelProviderInput"));
  ModelProviderInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.baseUrl = TRY(jsonx::require_string(value, "baseUrl"));
  input.apiKey = TRY(jsonx::require_string(value, "apiKey"));
  input.model = TRY(jsonx::require_string(value, "model"));
  input.temperature = TRY(jsonx::require_number(value, "temperature"));
  input.isDefault = TRY(jsonx::require_bool(value, "isDefault"));
  return input;
}

Result<ModelProviderInput> validate_provider_input(ModelProviderInput input, bool is_zh) {
  // Trimming comes before the empty checks, so a name of spaces counts as missing. Key and model
  // may stay empty.
  input.name = text::trim(input.name);
  input.baseUrl = text::trim(input.baseUrl);
  input.apiKey = text::trim(input.apiKey);
  input.model = text::trim(input.model);
  if (input.name.empty()) return fail(std::string(i18n::lookup(is_zh, "common.required.providerName")));
  if (input.baseUrl.empty()) return fail(std::string(i18n::lookup(is_zh, "common.required.baseUrl")));
  // Out-of-range values are adjusted, not refused: 3.5 is stored as 2.0 and -1 as 0.0.
  input.temperature = std::clamp(input.temperature, 0.0, 2.0);
  return input;
}

}  // namespace settings
