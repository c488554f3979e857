// Strict reading and checking of the provider form.
#include "models/provider_input.h"

#include <algorithm>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace settings {

namespace {

Result<const json*> member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(std::string("missing field `") + key + "`");
  return &*it;
}

Result<std::string> text_field(const json& object, const char* key) {
  const json* value = TRY(member(object, key));
  if (!value->is_string()) return fail(std::string("invalid type for `") + key + "`: expected a string");
  return value->get<std::string>();
}

}  // namespace

Result<ModelProviderInput> read_provider_input(const json& value) {
  if (!value.is_object()) return fail("invalid type: expected struct ModelProviderInput");
  ModelProviderInput input;
  input.name = TRY(text_field(value, "name"));
  input.baseUrl = TRY(text_field(value, "baseUrl"));
  input.apiKey = TRY(text_field(value, "apiKey"));
  input.model = TRY(text_field(value, "model"));
  const json* temperature = TRY(member(value, "temperature"));
  if (!temperature->is_number()) return fail("invalid type for `temperature`: expected a number");
  input.temperature = temperature->get<double>();
  const json* is_default = TRY(member(value, "isDefault"));
  if (!is_default->is_boolean()) return fail("invalid type for `isDefault`: expected a boolean");
  input.isDefault = is_default->get<bool>();
  return input;
}

Result<ModelProviderInput> validate_provider_input(ModelProviderInput input, bool is_zh) {
  input.name = text::trim(input.name);
  input.baseUrl = text::trim(input.baseUrl);
  input.apiKey = text::trim(input.apiKey);
  input.model = text::trim(input.model);
  if (input.name.empty()) return fail(std::string(i18n::lookup(is_zh, "common.required.providerName")));
  if (input.baseUrl.empty()) return fail(std::string(i18n::lookup(is_zh, "common.required.baseUrl")));
  input.temperature = std::clamp(input.temperature, 0.0, 2.0);
  return input;
}

}  // namespace settings
