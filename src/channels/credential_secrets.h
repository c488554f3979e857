// Channel credentials at rest and on the page. The stored config_json keeps
// its shape (compact, sorted keys); only the text values under secret-looking
// credential names change: sealed in the database, opened by the channel
// loaders (so adapters and checks read clear text in memory), and masked in
// every answer to the page. A masked value sent back unchanged keeps the
// stored secret.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace channels {

/// Credential names that hold secrets, by the program's one rule
/// (secrets::is_secret_name: appSecret, verificationToken, encryptKey,
/// encodingAesKey, accessToken, webhookSecret, botToken, ...). Ids such as
/// appId, corpId or agentId stay readable. Opening takes every sealed value,
/// whatever its name.
bool is_secret_credential_key(std::string_view key);

/// The config text to store for `normalized` (a normalised config object
/// text): every non-empty secret credential sealed. A value equal to the
/// page's mask of the secret under the same name in `previous_stored` (the
/// row's stored text, "{}" for a new row) keeps that secret; a previous value
/// that no longer opens is treated as absent, so a lost secret can be typed
/// again. Fails when the secret store cannot be loaded.
Result<std::string> seal_config_json(const sqlite::Connection& connection, std::string_view normalized,
                                     std::string_view previous_stored);

/// The stored text with every sealed credential opened. Text that is not a
/// JSON object, or holds nothing sealed, comes back unchanged.
Result<std::string> open_config_json(const sqlite::Connection& connection, std::string_view stored);

/// As open_config_json, but a sealed value that does not open (sealed under
/// a key this install no longer has) becomes the empty text instead of a
/// failure: for showing the form, where it is to be typed again.
std::string open_config_json_or_blank(const sqlite::Connection& connection, std::string_view stored);

/// An opened config text as the page sees it: secret credentials masked.
/// Text that is not a JSON object comes back unchanged.
std::string page_config_json(std::string_view opened);

}  // namespace channels
