// What a provider's endpoint and model were found to accept, and the JSON text
// form in which that record is stored with the provider row and sent to the
// interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

/// One provider's probed capabilities. The capability values written by the
/// probe are "supported", "unsupported" or "unknown"; readers pass any text on.
struct ModelProviderCapabilities {
  std::optional<int64_t> contextWindow;
  std::string tools = "unknown";
  std::string vision = "unknown";
  std::string audio = "unknown";
  std::string video = "unknown";
  std::string reasoning = "unknown";
  std::string jsonMode = "unknown";
  std::string streaming = "unknown";
  std::string source = "unknown";
  std::optional<int64_t> checkedAt;

  bool operator==(const ModelProviderCapabilities&) const = default;
};

namespace settings::capabilities {

/// The stored text read tolerantly: blank text, and every defect of the text,
/// give the default record. Never fails and never logs.
ModelProviderCapabilities parse_capabilities_json(std::string_view text);

/// The stored text read strictly, for callers that must tell a broken text
/// from a good one. Accepts a JSON object (the eight texts required, the two
/// integers optional or null, unknown keys skipped, a repeated key refused) or
/// an array of the ten values in declared order. Fails with a parse message.
Result<ModelProviderCapabilities> deserialize_capabilities(std::string_view text);

/// The record as a JSON object, keys in declared order, unset integers null.
json to_json(const ModelProviderCapabilities& capabilities);

/// The compact text of to_json: the form stored in `capabilities_json`.
std::string serialize_capabilities(const ModelProviderCapabilities& capabilities);

}  // namespace settings::capabilities
