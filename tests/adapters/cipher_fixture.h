// Encryption the way the platforms do it, so callbacks can be built in the
// test: AES-CBC with caller-chosen padding, Base64, and the WeCom plaintext
// layout.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "channels/adapter_crypto.h"

namespace adapters_test {

/// AES-256-CBC over `plain` already padded by the caller (a multiple of 16).
inline std::string aes256_cbc_encrypt_raw(std::string_view key, std::string_view iv, std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(plain.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  out.resize(size_t(n + tail));
  return out;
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
  const std::string key = channels::crypto::sha256(encrypt_key);
  return channels::crypto::base64_encode(iv + aes256_cbc_encrypt_raw(key, iv, pad(std::string(plain), 16)));
}

/// 43 characters of Base64 that decode to 32 known bytes.
inline std::string wecom_aes_key_text() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(char(i * 7 + 3));
  std::string text = channels::crypto::base64_encode(key);
  return text.substr(0, 43);  // drops the single "="
}

inline std::string wecom_key_bytes() { return *channels::crypto::base64_decode(wecom_aes_key_text() + "="); }

/// A WeCom payload: 16 random bytes, big-endian length, message, receive id;
/// `padded` already padded by the caller when `raw` is set.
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

inline std::string wecom_encrypt_padded(const std::string& padded) {
  const std::string key = wecom_key_bytes();
  return channels::crypto::base64_encode(aes256_cbc_encrypt_raw(key, key.substr(0, 16), padded));
}

inline std::string wecom_encrypt(std::string_view message, std::string_view receive_id) {
  return wecom_encrypt_padded(pad(wecom_plain(message, receive_id), 32));
}

}  // namespace adapters_test
