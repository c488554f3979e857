// API keys of knowledge sources, kept apart from the source row in
// `knowledge_source_secrets`: ciphertext and initialisation vector as Base64;
// and credential headers of a source's configuration, sealed in place with
// the install's secret store like every other secret.
//
// The cipher is AES-256-GCM under a key derived from this install's master
// key (see platform/secret_store.h), with a fresh random 16-byte vector per
// write and the source id as associated data, so a row copied onto another
// source does not open. The ciphertext column holds the encrypted bytes
// followed by the 16-byte tag.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "knowledge/source_record.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

/// Header values of the configuration's "headers" object whose names carry
/// credentials (secrets::is_secret_name: X-Api-Key, Authorization, Cookie,
/// ...) sealed with the install's secret store, the rest unchanged; a value
/// that is exactly the page's mask of the header stored under the same name
/// in `previous_config_json` ("{}" for a new source) keeps that secret. A
/// configuration without a headers object comes back unchanged. Fails when
/// the secret store cannot be loaded.
Result<std::string> seal_source_headers(const std::filesystem::path& data_dir, std::string_view config_json,
                                        std::string_view previous_config_json);

/// The configuration with every sealed header value opened, for sending.
/// Fails with "Failed to decrypt knowledge source secret." when one does
/// not open under this install's key.
Result<std::string> open_source_headers(const std::filesystem::path& data_dir, std::string_view config_json);

/// The configuration as the page sees it: credential header values masked,
/// a sealed value that no longer opens shown as the empty text.
std::string page_source_headers(const std::filesystem::path& data_dir, std::string_view config_json);

/// Encrypts `api_key` for `source_id` with the master key of `data_dir` and
/// writes it as that source's one key row, replacing an earlier one. The
/// caller holds the connection's lock. Fails with the secret store's text
/// (key file unreadable) or the database's text; a source id without a
/// source row fails as a foreign-key constraint.
Status store_source_api_key(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                            std::string_view source_id, std::string_view api_key);

/// For an "http" source: its sealed header values opened
/// (open_source_headers) and, with a key row, the decrypted key put into its
/// configuration as "apiKey" (written back compact, sorted keys). Other
/// types, a source without a row and a configuration that is not a JSON
/// object come back unchanged. Fails with open_source_headers' text, the
/// Base64 decoder's text,
/// "Invalid Length" for a vector that is not 16 bytes, "Failed to decrypt
/// knowledge source secret." when the row does not open under this install's
/// key, the UTF-8 check's text, the JSON reader's text or the database's.
Result<KnowledgeSource> attach_source_api_key(const sqlite::Connection& connection,
                                              const std::filesystem::path& data_dir, KnowledgeSource source);

}  // namespace knowledge
