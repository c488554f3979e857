// Model API keys at rest: the provider rows' `api_key` column and the legacy
// setting "model_api_key" hold sealed text (platform/secret_store.h). These
// helpers find the install's secret store through the connection, so every
// caller that holds a connection can seal a key it writes and open a key at
// the moment it sends it.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace settings {

/// Stored text for a key about to be written. The empty key stays empty.
/// Fails when the secret store cannot be loaded (its error text).
Result<std::string> seal_api_key(const sqlite::Connection& connection, std::string_view plaintext);

/// The key to send for stored text (clear text from older versions passes
/// unchanged). Fails when the store cannot be loaded or the text does not
/// open under this install's key.
Result<std::string> open_api_key(const sqlite::Connection& connection, std::string_view stored);

/// As open_api_key, but a key that cannot be opened gives the empty text and
/// a warning in the log: callers that must not fail (the active settings)
/// then behave as for a provider without a key. `lost`, when given, tells
/// them apart: true when a stored key did not open.
std::string open_api_key_or_empty(const sqlite::Connection& connection, std::string_view stored,
                                  bool* lost = nullptr);

/// The key a form sent, resolved against the stored one: the page shows
/// stored keys masked, and a masked value sent back unchanged means "keep the
/// stored key". Anything else is a new key.
std::string resolve_submitted_key(std::string_view submitted, std::string_view stored_plaintext);

}  // namespace settings
