// WeCom callback cryptography: the callback query, the SHA-1 signature over
// the sorted token, timestamp, nonce and ciphertext, the AES key taken from
// the 43-character EncodingAESKey, and the decryption of a payload into its
// message with the ReceiveId check. Every failure is one text in the
// caller's language; nothing here logs or keeps state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace channels::wechat_work {

struct CallbackQuery {
  std::string msg_signature;
  std::string timestamp;
  std::string nonce;
  std::optional<std::string> echostr;
};

/// The first value of `name` in a raw query string, "+" and "%XX" decoded
/// (a "%" without two hex digits stays literal), invalid UTF-8 replaced.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

/// msg_signature (or signature), timestamp and nonce are required; an empty
/// value counts as present. The timestamp is not compared with the clock:
/// the platform's scheme carries no freshness rule the receiver can rely on.
Result<CallbackQuery> read_callback_query(std::string_view query, bool zh);

/// Checks msg_signature against the SHA-1 of the sorted four texts (compared
/// in constant time).
Status verify_signature(const json& credentials, std::string_view msg_signature, std::string_view timestamp,
                        std::string_view nonce, std::string_view encrypted, bool zh);

/// The 32-byte AES key from the credential "encodingAesKey": 43 characters of
/// standard Base64 whose last character's two unused bits are ignored.
Result<std::string> decode_encoding_aes_key(const json& credentials, bool zh);

/// The message text inside a Base64 payload; the ReceiveId must be empty or
/// equal the credential "corpId".
Result<std::string> decrypt_message(std::string_view encrypted, const json& credentials, bool zh);

}  // namespace channels::wechat_work
