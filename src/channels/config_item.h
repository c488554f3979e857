// Reading one required credential of a channel's configuration, worded the
// same way by every adapter and by the channel self-check.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace channels {

/// The trimmed text under `key` of the credentials object. Fails with
/// "Missing channel configuration item <key>" ("缺少频道配置项 <key>" when
/// `zh`) when the credentials are not an object, the key is absent, its
/// value is not a JSON text, or the text is blank.
Result<std::string> config_item(const json& credentials, std::string_view key, bool zh);

/// The trimmed text under `key` when it is a non-blank JSON text, else the
/// empty text: for credentials that may be left out.
std::string optional_item(const json& credentials, std::string_view key);

}  // namespace channels
