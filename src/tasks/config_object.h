// The JSON-object configuration texts that a task carries (trigger, output
// and the stored-only ones), read the one way every task reader shares.
#pragma once

#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace tasks {

/// The text, trimmed (empty meaning "{}"), parsed as exactly one JSON value
/// that must be an object. Fails with the untranslated key "tasks.invalidJson"
/// (not JSON, or more after the value) or "tasks.jsonObjectRequired".
Result<json> parse_config_object(std::string_view text);

}  // namespace tasks
