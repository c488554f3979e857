// A model provider as stored in `model_providers` and as sent to the page,
// with the row reader, the JSON writer, the display-name rule and the lookup
// by id that the provider commands, the active-provider rule and the
// conversation engine share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/provider_capabilities.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
class Statement;
}  // namespace sqlite

/// One row of `model_providers`. `apiKey` is the stored text, which is
/// sealed: open it with settings::open_api_key only where it is sent to the
/// provider, and show it to the page only through secrets::mask.
struct ModelProvider {
  std::string id;
  std::string name;
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  double temperature = 0;
  bool isDefault = false;
  ModelProviderCapabilities capabilities;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

namespace settings {

/// The ten columns map_provider_row expects, in its order.
inline constexpr std::string_view kProviderColumns =
    "id, name, base_url, api_key, model, temperature, is_default, capabilities_json, created_at, updated_at";

/// Reads a row selected with kProviderColumns. The six text columns must hold
/// text, temperature an integer or a real, the rest integers; another type
/// (NULL included) fails with the database layer's column type error.
Result<ModelProvider> map_provider_row(const sqlite::Statement& row);

/// The record as a JSON object with its ten keys in declared order; the
/// capabilities nested as an object. Writes `apiKey` as held: callers that
/// answer the page hold the masked key there.
json serialize_provider(const ModelProvider& provider);

/// "默认供应商" and "Default Provider" (the seeded provider's names) become the
/// one of the interface language; every other name is returned unchanged.
std::string localize_provider_name(std::string_view name, bool is_zh);

/// The row with this id. No row fails with "Query returned no rows"; a
/// database or row error fails with its text.
Result<ModelProvider> get_provider_by_id(const sqlite::Connection& connection, std::string_view id);

/// The same record with its key opened and masked for the page. A key that
/// cannot be opened shows as no key.
ModelProvider for_page(const sqlite::Connection& connection, ModelProvider provider);

}  // namespace settings
