// Reading, normalising and checking channel configurations.
#include "channels/channel_config.h"

#include <openssl/evp.h>

#include <vector>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace channels {

namespace {

Result<json> parse_config(std::string_view config_json, bool is_zh) {
  auto trimmed = text::trim(config_json);
  auto parsed = jsonx::parse(trimmed.empty() ? "{}" : trimmed);
  if (!parsed.ok()) return fail(std::string(i18n::lookup(is_zh, "channels.invalidConfigJson")));
  return parsed.take_value();
}

const json& credentials_in(const json& config) {
  if (config.is_object()) {
    auto it = config.find("credentials");
    if (it != config.end() && it->is_object()) return *it;
  }
  return config;
}

Status require_items(const json& credentials, const std::vector<std::string_view>& keys, bool is_zh) {
  for (auto key : keys) TRY(read_credential_item(credentials, key, is_zh));
  return {};
}

/// The WeCom EncodingAESKey must be 43 characters that decode, with "="
/// appended, to a 32-byte AES key.
Status check_encoding_aes_key(const std::string& key, bool is_zh) {
  if (text::char_count(key) != 43) {
    return fail(is_zh ? "企业微信 EncodingAESKey 应为 43 位" : "WeCom EncodingAESKey must be 43 characters.");
  }
  std::string padded = key + "=";
  unsigned char out[48];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return fail(is_zh ? "企业微信 EncodingAESKey 不是有效 Base64" : "WeCom EncodingAESKey is not valid Base64.");
  // EVP_DecodeBlock counts the padding byte as data.
  if (n - 1 != 32) {
    return fail(is_zh ? "企业微信 EncodingAESKey 解码后长度无效" : "WeCom EncodingAESKey decoded length is invalid.");
  }
  return {};
}

/// The first of the three webhook-secret keys that is present decides.
bool has_webhook_secret(const json& credentials) {
  if (!credentials.is_object()) return false;
  for (const char* key : {"webhookSecret", "webhookToken", "verifyToken"}) {
    auto it = credentials.find(key);
    if (it == credentials.end()) continue;
    return it->is_string() && !text::is_blank(it->get<std::string>());
  }
  return false;
}

}  // namespace

Result<json> parse_channel_credentials(std::string_view config_json, bool is_zh) {
  auto config = TRY(parse_config(config_json, is_zh));
  return json(credentials_in(config));
}

Result<std::string> read_credential_item(const json& credentials, std::string_view key, bool is_zh) {
  if (credentials.is_object()) {
    auto it = credentials.find(std::string(key));
    if (it != credentials.end() && it->is_string()) {
      auto value = text::trim(it->get<std::string>());
      if (!value.empty()) return value;
    }
  }
  return fail((is_zh ? "缺少频道配置项 " : "Missing channel configuration item ") + std::string(key));
}

namespace commands {

Result<std::string> normalize_config_json(std::string_view config_json, bool is_zh) {
  auto config = TRY(parse_config(config_json, is_zh));
  if (!config.is_object()) return fail(std::string(i18n::lookup(is_zh, "channels.jsonObjectRequired")));
  return jsonx::dump(jsonx::sorted(config));
}

Status validate_credentials(std::string_view channel_type, bool enabled, const json& config, bool is_zh) {
  if (!enabled) return {};
  const json& credentials = credentials_in(config);
  if (channel_type == "feishu") return require_items(credentials, {"appId", "appSecret", "verificationToken"}, is_zh);
  if (channel_type == "wechat_work") {
    TRY(require_items(credentials, {"corpId", "agentId", "secret", "token", "encodingAesKey"}, is_zh));
    return check_encoding_aes_key(TRY(read_credential_item(credentials, "encodingAesKey", is_zh)), is_zh);
  }
  if (channel_type == "salesmartly") {
    TRY(read_credential_item(credentials, "accessToken", is_zh));
    if (!has_webhook_secret(credentials)) return fail(std::string(i18n::lookup(is_zh, "channels.secretMissing")));
  }
  return {};
}

}  // namespace commands
}  // namespace channels
