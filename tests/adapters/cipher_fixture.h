// Encryption and signatures the way the platforms make them, so callbacks can
// be built in the test: AES-CBC with caller-chosen padding, SHA-1/SHA-256 and
// Base64, all straight from OpenSSL (never the program's own helpers, whose
// faults these callbacks are meant to catch), and the WeCom plaintext layout.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

namespace adapters_test {

inline const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

/// AES-256-CBC over `plain` already padded by the caller (a multiple of 16).
inline std::string aes256_cbc_encrypt_raw(std::string_view key, std::string_view iv, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes_of(key), bytes_of(iv));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes_of(plain), int(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  out.resize(size_t(n + tail));
  return out;
}

/// Standard Base64 with padding (OpenSSL's encoder).
inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

/// The 32 raw bytes of SHA-256.
inline std::string sha256_bytes(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes_of(bytes), bytes.size(), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

/// PKCS#7 padding to `block` bytes.
inline std::string pad(std::string plain, size_t block) {
  const size_t p = block - plain.size() % block;
  plain.append(p, char(p));
  return plain;
}

/// A Feishu "encrypt" text: Base64 of IV and AES-256-CBC(SHA-256(key)).
inline std::string feishu_encrypt(std::string_view encrypt_key, std::string_view plain,
                                  std::string iv = "0123456789abcdef") {
  return base64(iv + aes256_cbc_encrypt_raw(sha256_bytes(encrypt_key), iv, pad(std::string(plain), 16)));
}

/// The WeCom msg_signature: lower-case hex SHA-1 of the four texts sorted.
inline std::string wecom_signature(std::string token, std::string timestamp, std::string nonce,
                                   std::string encrypted) {
  std::array<std::string, 4> parts{std::move(token), std::move(timestamp), std::move(nonce), std::move(encrypted)};
  std::sort(parts.begin(), parts.end());
  const std::string joined = parts[0] + parts[1] + parts[2] + parts[3];
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(bytes_of(joined), joined.size(), digest.data());
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

/// The 32 key bytes the tests' EncodingAESKey stands for: 3, 10, 17, ...
inline std::string wecom_key_bytes() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(char(i * 7 + 3));
  return key;
}

/// The EncodingAESKey of wecom_key_bytes(): its Base64 without the final "=",
/// from python3 -c 'import base64; print(base64.b64encode(bytes(i*7+3 for i in range(32))).decode()[:43])'.
inline std::string wecom_aes_key_text() { return "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dw"; }

/// A WeCom payload: 16 random bytes, big-endian length, message, receive id.
inline std::string wecom_plain(std::string_view message, std::string_view receive_id) {
  std::string plain = "RRRRRRRRRRRRRRRR";
  const uint32_t n = uint32_t(message.size());
  plain.push_back(char(n >> 24));
  plain.push_back(char(n >> 16));
  plain.push_back(char(n >> 8));
  plain.push_back(char(n));
  plain += message;
  plain += receive_id;
  return plain;
}

/// Encrypts a payload the caller has already padded.
inline std::string wecom_encrypt_padded(const std::string& padded) {
  const std::string key = wecom_key_bytes();
  return base64(aes256_cbc_encrypt_raw(key, key.substr(0, 16), padded));
}

inline std::string wecom_encrypt(std::string_view message, std::string_view receive_id) {
  return wecom_encrypt_padded(pad(wecom_plain(message, receive_id), 32));
}

}  // namespace adapters_test
