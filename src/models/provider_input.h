// The provider form as the create and update commands receive it, its strict
// reader and its check.
#pragma once

#include <string>

#include "platform/json.h"
#include "platform/result.h"

/// The argument "input" of create_model_provider and update_model_provider.
struct ModelProviderInput {
  std::string name;
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  double temperature = 0;
  bool isDefault = false;
};

namespace settings {

/// Reads the object: all six keys required, texts as JSON strings,
/// temperature a JSON number, isDefault a boolean; other keys are ignored.
/// Fails naming the first missing or mistyped field.
Result<ModelProviderInput> read_provider_input(const json& value);

/// Trims the four texts and clamps the temperature to 0..2. A blank name
/// fails with "common.required.providerName", then a blank base URL with
/// "common.required.baseUrl", in the interface language.
Result<ModelProviderInput> validate_provider_input(ModelProviderInput input, bool is_zh);

}  // namespace settings
