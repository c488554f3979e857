// The channel configuration text: reading its credentials, normalising it
// for storage, and checking that an enabled channel has what its platform
// needs.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace channels {

/// The credentials of a configuration text (trimmed; empty stands for "{}"):
/// its "credentials" member when that is an object, else the whole value,
/// whatever its kind. Not JSON: "Channel configuration must be valid JSON."
/// (or the Chinese text).
Result<json> parse_channel_credentials(std::string_view config_json, bool is_zh);

/// The credential item `key` trimmed when `credentials` is an object holding a
/// non-blank string under it; else "Missing channel configuration item <key>"
/// (or the Chinese text).
Result<std::string> read_credential_item(const json& credentials, std::string_view key, bool is_zh);

namespace commands {

/// The configuration as stored: compact, every object's keys sorted, a
/// repeated key kept once with its last value. Not JSON:
/// "channels.invalidConfigJson"; not an object: "channels.jsonObjectRequired".
Result<std::string> normalize_config_json(std::string_view config_json, bool is_zh);

/// Nothing when a channel of `channel_type` may be stored with `enabled` and
/// this configuration; else the first missing credential's text, the WeCom
/// key texts, or "channels.secretMissing". A disabled channel always passes.
Status validate_credentials(std::string_view channel_type, bool enabled, const json& config, bool is_zh);

}  // namespace commands
}  // namespace channels
