// Reader and writer of the provider capabilities record.
#include "models/provider_capabilities.h"

#include <array>
#include <utility>

#include "platform/text.h"

namespace settings::capabilities {

namespace {

using TextField = std::string ModelProviderCapabilities::*;

// The eight text fields with their keys, in declared order (after contextWindow).
constexpr std::array<std::pair<std::string_view, TextField>, 8> kTextFields{{
    {"tools", &ModelProviderCapabilities::tools},
    {"vision", &ModelProviderCapabilities::vision},
    {"audio", &ModelProviderCapabilities::audio},
    {"video", &ModelProviderCapabilities::video},
    {"reasoning", &ModelProviderCapabilities::reasoning},
    {"jsonMode", &ModelProviderCapabilities::jsonMode},
    {"streaming", &ModelProviderCapabilities::streaming},
    {"source", &ModelProviderCapabilities::source},
}};

// Null gives unset; anything but a signed 64-bit integer is a failure.
Result<std::optional<int64_t>> read_optional_int(const json& value, std::string_view key) {
  if (value.is_null()) return std::optional<int64_t>{};
  return std::optional<int64_t>(TRY(jsonx::expect_int64(value, key)));
}

// An absent integer key leaves its field unset, just as null does, while an absent text key fails.
// The integers are read first, so with several defects the message names a bad integer before a
// bad text, whatever their order in the JSON.
Result<ModelProviderCapabilities> from_object(const json& object) {
  ModelProviderCapabilities record;
  if (auto it = object.find("contextWindow"); it != object.end()) {
    record.contextWindow = TRY(read_optional_int(*it, "contextWindow"));
  }
  if (auto it = object.find("checkedAt"); it != object.end()) {
    record.checkedAt = TRY(read_optional_int(*it, "checkedAt"));
  }
  for (const auto& [key, field] : kTextFields) {
    record.*field = TRY(jsonx::require_string(object, key));
  }
  return record;
}

// A sequence must hold exactly the ten values, in declared order.
Result<ModelProviderCapabilities> from_array(const json& array) {
  // Ten is contextWindow, the eight entries of kTextFields and checkedAt. A new text field changes
  // this count and the index of checkedAt below.
  if (array.size() != 10) return fail("invalid length " + std::to_string(array.size()) + ", expected 10 values");
  ModelProviderCapabilities record;
  record.contextWindow = TRY(read_optional_int(array[0], "contextWindow"));
  for (size_t i = 0; i < kTextFields.size(); ++i) {
    const auto& [key, field] = kTextFields[i];
    // Position 0 holds contextWindow, so the texts are shifted by one: "tools" (i = 0) is read
    // from position 1 and "source" (i = 7) from position 8.
    record.*field = TRY(jsonx::expect_string(array[i + 1], key));
  }
  record.checkedAt = TRY(read_optional_int(array[9], "checkedAt"));
  return record;
}

}  // namespace

// The outermost JSON value picks the reader; a bare number, string or null is refused as an
// invalid type.
Result<ModelProviderCapabilities> deserialize_capabilities(std::string_view text) {
  json value = TRY(jsonx::parse_unique_keys(text));
  if (value.is_object()) return from_object(value);
  if (value.is_array()) return from_array(value);
  return jsonx::invalid_type(value, "struct ModelProviderCapabilities");
}

// One defect discards the whole record: {"tools":"supported"} lacks "vision", so even tools comes
// back as "unknown". Use deserialize_capabilities where that loss matters.
ModelProviderCapabilities parse_capabilities_json(std::string_view text) {
  if (text::is_blank(text)) return {};
  auto record = deserialize_capabilities(text);
  if (!record.ok()) return {};
  return std::move(record).value();
}

// The key order matches the positions from_array expects, so both forms list the values alike.
json to_json(const ModelProviderCapabilities& capabilities) {
  json out = json::object();
  out["contextWindow"] = jsonx::or_null(capabilities.contextWindow);
  for (const auto& [key, field] : kTextFields) out[std::string(key)] = capabilities.*field;
  out["checkedAt"] = jsonx::or_null(capabilities.checkedAt);
  return out;
}

// All ten keys are written, the integers as null when unset, so deserialize_capabilities finds
// every text it requires when it reads the result back.
std::string serialize_capabilities(const ModelProviderCapabilities& capabilities) {
  return jsonx::dump(to_json(capabilities));
}

}  // namespace settings::capabilities
