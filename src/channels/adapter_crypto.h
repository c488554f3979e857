// The small cryptographic pieces the channel platforms' callback schemes are
// built from: strict standard Base64, SHA-1/SHA-256 digests, raw AES-CBC and
// AES-ECB block decryption, and a constant-time comparison for secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace channels::crypto {

/// Standard Base64 (RFC 4648 alphabet) with "=" padding, strictly: the length
/// must be a multiple of 4, padding only at the end, and the unused low bits
/// of the last data character must be zero. nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

/// 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view bytes);
/// The 32 raw digest bytes.
std::string sha256(std::string_view bytes);

/// AES-256-CBC without any padding removal: `ciphertext` must be a non-empty
/// multiple of 16 bytes, `key` 32 bytes and `iv` 16 bytes; nullopt otherwise.
std::optional<std::string> aes256_cbc_decrypt_raw(std::string_view key, std::string_view iv,
                                                  std::string_view ciphertext);

/// Removes PKCS#7 padding of the given block size: the last byte p must be
/// 1..block and the last p bytes all equal p. nullopt otherwise.
std::optional<std::string> strip_pkcs7(std::string_view plain, size_t block);

/// Byte equality whose running time does not depend on where the texts
/// differ (it still depends on their lengths).
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace channels::crypto
