// WeCom callback query, signature, key and payload decryption.
#include "channels/wechat_work_crypto.h"

#include <algorithm>
#include <array>

#include "channels/adapter_crypto.h"
#include "channels/config_item.h"
#include "platform/text.h"

namespace channels::wechat_work {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      out.push_back(char(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return text::to_valid_utf8(out);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return percent_decode(piece.substr(eq + 1));
    start = end + 1;
  }
  return std::nullopt;
}

Result<CallbackQuery> read_callback_query(std::string_view query, bool zh) {
  CallbackQuery out;
  auto signature = query_param(query, "msg_signature");
  if (!signature) signature = query_param(query, "signature");
  if (!signature) return fail(pick(zh, "WeCom callback is missing msg_signature.", "企业微信回调缺少 msg_signature"));
  auto timestamp = query_param(query, "timestamp");
  if (!timestamp) return fail(pick(zh, "WeCom callback is missing timestamp.", "企业微信回调缺少 timestamp"));
  auto nonce = query_param(query, "nonce");
  if (!nonce) return fail(pick(zh, "WeCom callback is missing nonce.", "企业微信回调缺少 nonce"));
  out.msg_signature = std::move(*signature);
  out.timestamp = std::move(*timestamp);
  out.nonce = std::move(*nonce);
  out.echostr = query_param(query, "echostr");
  return out;
}

Status verify_signature(const json& credentials, std::string_view msg_signature, std::string_view timestamp,
                        std::string_view nonce, std::string_view encrypted, bool zh) {
  std::string token = TRY(config_item(credentials, "token", zh));
  std::array<std::string, 4> parts{token, std::string(timestamp), std::string(nonce), std::string(encrypted)};
  std::sort(parts.begin(), parts.end());
  const std::string digest = crypto::sha1_hex(parts[0] + parts[1] + parts[2] + parts[3]);
  if (!crypto::constant_time_equals(digest, msg_signature))
    return fail(pick(zh, "WeCom callback signature validation failed.", "企业微信回调签名校验失败"));
  return {};
}

Result<std::string> decode_encoding_aes_key(const json& credentials, bool zh) {
  std::string key_text = TRY(config_item(credentials, "encodingAesKey", zh));
  if (text::char_count(key_text) != 43)
    return fail(pick(zh, "WeCom EncodingAESKey must be 43 characters.", "企业微信 EncodingAESKey 应为 43 位"));
  // The platform draws all 43 characters at random, so the two low bits of
  // the last one, which carry no key bits, are usually set (they are in its
  // own documented example). They are cleared here; the rest stays strict.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (const size_t at = kAlphabet.find(key_text.back()); at != std::string_view::npos) {
    key_text.back() = kAlphabet[at & ~size_t{3}];
  }
  auto key = crypto::base64_decode(key_text + "=");
  if (!key) return fail(pick(zh, "WeCom EncodingAESKey is not valid Base64.", "企业微信 EncodingAESKey 不是有效 Base64"));
  if (key->size() != 32)
    return fail(pick(zh, "WeCom EncodingAESKey decoded length is invalid.", "企业微信 EncodingAESKey 解码后长度无效"));
  return std::move(*key);
}

Result<std::string> decrypt_message(std::string_view encrypted, const json& credentials, bool zh) {
  std::string corp_id = TRY(config_item(credentials, "corpId", zh));
  std::string key = TRY(decode_encoding_aes_key(credentials, zh));
  auto cipher = crypto::base64_decode(encrypted);
  if (!cipher) return fail(pick(zh, "WeCom encrypted message is not valid Base64.", "企业微信加密消息不是有效 Base64"));
  if (cipher->size() <= 16) return fail(pick(zh, "WeCom encrypted message is too short.", "企业微信加密消息内容过短"));
  auto raw = crypto::aes256_cbc_decrypt_raw(key, std::string_view(key).substr(0, 16), *cipher);
  std::optional<std::string> plain = raw ? crypto::strip_pkcs7(*raw, 32) : std::nullopt;
  if (!plain)
    return fail(pick(zh, "Failed to decrypt WeCom message. Check the EncodingAESKey.",
                     "企业微信消息解密失败，请检查 EncodingAESKey"));
  if (plain->size() < 20) return fail(pick(zh, "WeCom decrypted content is too short.", "企业微信解密内容过短"));
  const auto* b = reinterpret_cast<const unsigned char*>(plain->data());
  const uint64_t n = (uint64_t(b[16]) << 24) | (uint64_t(b[17]) << 16) | (uint64_t(b[18]) << 8) | uint64_t(b[19]);
  if (20 + n > plain->size())
    return fail(pick(zh, "WeCom decrypted content length is invalid.", "企业微信解密内容长度无效"));
  std::string message = plain->substr(20, size_t(n));
  std::string receive_id = plain->substr(20 + size_t(n));
  if (!text::is_valid_utf8(message))
    return fail(pick(zh, "WeCom decrypted message is not UTF-8 text.", "企业微信解密消息不是 UTF-8 文本"));
  if (!text::is_valid_utf8(receive_id))
    return fail(pick(zh, "WeCom ReceiveId is not UTF-8 text.", "企业微信 ReceiveId 不是 UTF-8 文本"));
  if (!receive_id.empty() && receive_id != corp_id)
    return fail(pick(zh, "WeCom ReceiveId does not match Corp ID.", "企业微信 ReceiveId 与 Corp ID 不匹配"));
  return message;
}

}  // namespace channels::wechat_work
