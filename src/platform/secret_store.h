// Secrets at rest: provider keys, channel credentials, knowledge-source keys
// and similar values are stored sealed with AES-256-GCM under a random
// per-install master key kept in a 0600 file of the data directory, never in
// the database. Columns keep their meaning; only the stored text changes.
//
// Stored text without the sealed prefix is clear text written by an older
// version: it still opens (as itself) and is sealed the next time it is
// written. Open a value only at the moment it is sent to its peer.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace secrets {

/// Marks sealed stored text; the rest is Base64 of nonce, ciphertext and tag.
inline constexpr std::string_view kSealedPrefix = "enc:v1:";
/// The master key file's name inside the data directory.
inline constexpr const char* kKeyFileName = "secret.key";

class SecretStore {
 public:
  /// Loads the master key from `key_file`, creating the file (mode 0600,
  /// atomically, with its folder) when it does not exist. Fails when the file
  /// cannot be read or created, or holds no valid key: a damaged key file is
  /// never replaced, since that would lose every sealed value.
  static Result<std::shared_ptr<const SecretStore>> create(const std::filesystem::path& key_file);

  /// Stored text for `plaintext`: the prefix and a fresh random nonce each
  /// time. The empty text stays empty (nothing to hide, and "no key" must
  /// stay recognisable).
  Result<std::string> seal(std::string_view plaintext) const;

  /// The plaintext of stored text. Text without the prefix is legacy clear
  /// text and comes back unchanged. Fails when sealed text does not open
  /// under this key (damaged, or sealed under another install's key).
  Result<std::string> open(std::string_view stored) const;

  static bool is_sealed(std::string_view stored);

  /// A 32-byte key for one purpose, derived from the master key (HMAC-SHA256
  /// over the purpose label), so each purpose gets its own key. For stored
  /// formats that keep their own cipher fields (a separate initialisation
  /// vector column) yet must depend on this install's key, never on anything
  /// built in.
  std::array<unsigned char, 32> derive_key(std::string_view purpose) const;

 private:
  SecretStore() = default;
  unsigned char key_[32] = {};
};

/// The store of a data directory (its key file is `kKeyFileName` there),
/// loaded once per process and shared.
Result<std::shared_ptr<const SecretStore>> for_data_dir(const std::filesystem::path& data_dir);

/// Drops every store loaded by for_data_dir, so the next use reads its key
/// file again (tests: a program start after the key file was deleted).
void forget_loaded_stores_for_testing();

/// The store of the data directory that holds the connection's database file
/// (the database always lives in the data directory). Fails for an in-memory
/// database.
Result<std::shared_ptr<const SecretStore>> for_connection(const sqlite::Connection& connection);

/// How the interface shows a stored secret: "" for none, otherwise bullets
/// and, for keys long enough that it gives nothing away, the last four
/// characters.
std::string mask(std::string_view plaintext);

/// True when `shown` is exactly what `mask` shows for `plaintext`: the page
/// sent a masked value back unchanged, so the stored secret stays.
bool is_mask_of(std::string_view shown, std::string_view plaintext);

}  // namespace secrets
