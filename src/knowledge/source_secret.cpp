// Encryption, storage and read-back of knowledge-source API keys.
#include "knowledge/source_secret.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "platform/secret_names.h"
#include "platform/secret_store.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

using Bytes = std::vector<unsigned char>;

/// Names this use of the master key; changing it makes every stored row
/// unreadable.
constexpr std::string_view kKeyPurpose = "knowledge-source-api-key/v1";
// Used when a key is sealed and checked when it is read back; a new value would make existing rows
// fail the length check in `attach_source_api_key`.
constexpr size_t kIvBytes = 16;
// The tag stands at the end of the stored ciphertext, so its length also tells `decrypt` where to
// cut.
constexpr size_t kTagBytes = 16;
constexpr const char* kDecryptFailed = "Failed to decrypt knowledge source secret.";

// Lets the context be freed on every return path, including the failing ones.
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Both fields hold Base64 text, as in the table.
struct StoredSecret {
  std::string ciphertext;
  std::string iv;
};

std::string base64_encode(const Bytes& bytes) {
  // Every started group of 3 bytes takes 4 characters: 16 bytes give 4 * (18 / 3) = 24.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// Canonical Base64 only (standard alphabet, exact "=" padding, zero
/// trailing bits): a stored value that was altered is an error, not a guess.
Result<Bytes> base64_decode(std::string_view text) {
  // Everything before the first "=" is data and the rest must be padding, so a "=" in the middle
  // is caught by the padding check.
  size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  for (size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (base64_value(c) < 0) return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  size_t padding = text.size() - data_len;
  // A single character left over carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return fail("Invalid input length");
  // Padding fills the last group up to 4. A 16-byte vector has 22 data characters, 22 % 4 is 2, so
  // exactly two "=" are required.
  size_t expected_padding = (4 - data_len % 4) % 4;
  if (padding != expected_padding || text.substr(data_len).find_first_not_of('=') != std::string_view::npos) {
    return fail("Invalid padding");
  }
  Bytes out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    // Older bits run out at the top of the 32-bit buffer, which is harmless since at most the
    // lowest 14 are still needed.
    buffer = (buffer << 6) | static_cast<uint32_t>(base64_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
    }
  }
  // The bits left over must be zero, or several texts would decode to the same bytes. "QQ==" gives
  // 0x41 with four zero bits left; "QR==" gives the same byte but leaves 0001 and fails.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) {
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_len - 1])) + ", offset " +
                std::to_string(data_len - 1) + ".");
  }
  return out;
}

// The key depends on the data directory's store and the purpose, not on the source. What ties a
// sealed key to its source is the id passed to `encrypt` and `decrypt`.
Result<std::array<unsigned char, 32>> source_key(const std::filesystem::path& data_dir) {
  auto store = TRY(secrets::for_data_dir(data_dir));
  return store->derive_key(kKeyPurpose);
}

Result<Bytes> encrypt(const std::array<unsigned char, 32>& key, const Bytes& iv, std::string_view source_id,
                      std::string_view plaintext) {
  // GCM ciphertext is as long as the plaintext, and the tag follows it: a key of 40 bytes gives
  // 56.
  Bytes out(plaintext.size() + kTagBytes);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // The order matters: the cipher is chosen first, then the vector length, which must be set
  // before the vector itself is loaded. The source id goes in with a null output as additional
  // data, authenticated but not stored, then the plaintext. The tag exists only after the final
  // call. The chain stops at the first step that fails.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(source_id.data()),
                              static_cast<int>(source_id.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out.data(), &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &final_length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                out.data() + plaintext.size()) == 1;
  if (!ok) return fail("could not encrypt the knowledge source key");
  return out;
}

Result<std::string> decrypt(const std::array<unsigned char, 32>& key, const Bytes& iv, std::string_view source_id,
                            const Bytes& sealed) {
  // Without this check the subtraction below would wrap around for data shorter than a tag.
  if (sealed.size() < kTagBytes) return fail(kDecryptFailed);
  size_t cipher_size = sealed.size() - kTagBytes;
  Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(cipher_size), sealed.end());
  std::string plaintext(cipher_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(plaintext.data());
  Cipher ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  int final_length = 0;
  // Mirrors the steps of `encrypt` with the same vector length and source id, so a row copied to
  // another source does not open. The expected tag must be set before the final call, which
  // compares it; until then the decrypted bytes are unverified.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(source_id.data()),
                              static_cast<int>(source_id.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), plain, &length, sealed.data(), static_cast<int>(cipher_size)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), plain + length, &final_length) == 1;
  // A wrong key, altered data and a different source id all give this one text, and the unverified
  // plaintext is discarded.
  if (!ok) return fail(kDecryptFailed);
  return plaintext;
}

/// Byte index of the first byte that does not start a valid UTF-8 sequence.
std::optional<size_t> first_invalid_utf8(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t c = text::decode_at(s, pos);
    // U+FFFD is the mark for a broken sequence but may also stand in the text itself. Only when
    // the bytes at `start` are not its own encoding is the sequence invalid.
    if (c == 0xFFFD && s.substr(start, kReplacement.size()) != kReplacement) return start;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const secrets::SecretStore>> store_of(const std::filesystem::path& data_dir) {
  return secrets::for_data_dir(data_dir);
}

/// The configuration object when it holds a "headers" object.
std::optional<sorted_json> config_with_headers(std::string_view config_json) {
  // An unreadable text is treated like one without headers, so the callers hand it back unchanged
  // instead of failing.
  auto parsed = jsonx::parse(config_json);
  if (!parsed.ok() || !parsed.value().is_object()) return std::nullopt;
  sorted_json config = jsonx::sorted(parsed.value());
  auto found = config.find("headers");
  if (found == config.end() || !found->is_object()) return std::nullopt;
  return config;
}

bool is_secret_header(const std::string& name, const sorted_json& value) {
  // The type test must come first, because `get_ref` needs a string. Empty values do not count as
  // secrets, so there is nothing to seal or mask.
  return value.is_string() && !value.get_ref<const std::string&>().empty() && secrets::is_secret_name(name);
}

/// The header values of a stored configuration opened; a sealed value that
/// does not open is left out.
sorted_json opened_headers_or_dropped(const std::filesystem::path& data_dir, std::string_view config_json) {
  auto view = config_with_headers(config_json);
  if (!view) return sorted_json::object();
  // The result is kept without returning on failure: when the store is unavailable, unsealed
  // values still come through and only sealed ones are left out.
  auto store = store_of(data_dir);
  sorted_json opened = sorted_json::object();
  for (const auto& [name, value] : (*view)["headers"].items()) {
    if (!value.is_string()) continue;
    const std::string& held = value.get_ref<const std::string&>();
    if (!secrets::SecretStore::is_sealed(held)) {
      opened[name] = held;
      continue;
    }
    auto plaintext = store.ok() ? store.value()->open(held) : Result<std::string>(fail("no secret store"));
    if (plaintext.ok()) opened[name] = plaintext.value();
  }
  return opened;
}

}  // namespace

Result<std::string> seal_source_headers(const std::filesystem::path& data_dir, std::string_view config_json,
                                        std::string_view previous_config_json) {
  auto view = config_with_headers(config_json);
  if (!view) return std::string(config_json);
  // The earlier values are needed in the clear, to recognise a mask that comes back from the
  // editor.
  const sorted_json previous = opened_headers_or_dropped(data_dir, previous_config_json);
  std::shared_ptr<const secrets::SecretStore> store;
  for (auto& [name, value] : (*view)["headers"].items()) {
    // A value that is already sealed stays as it is; sealing it again would leave a sealed text
    // after one opening.
    if (!is_secret_header(name, value) || secrets::SecretStore::is_sealed(value.get_ref<const std::string&>())) continue;
    std::string plaintext = value.get<std::string>();
    auto kept = previous.find(name);
    // The page shows masks, so saving it unchanged sends the mask back. The earlier value under
    // the same header name is then sealed again in its place; otherwise the mask would overwrite
    // the real secret. A newly typed value goes on as sent.
    if (kept != previous.end() && secrets::is_mask_of(plaintext, kept->get_ref<const std::string&>())) {
      plaintext = kept->get<std::string>();
    }
    // Fetched at the first value that needs sealing and reused for the others.
    if (!store) store = TRY(store_of(data_dir));
    // `value` refers into `view`, so the assignment changes the configuration that is written out
    // below.
    value = TRY(store->seal(plaintext));
  }
  return jsonx::dump(*view);
}

std::string page_source_headers(const std::filesystem::path& data_dir, std::string_view config_json) {
  auto view = config_with_headers(config_json);
  if (!view) return std::string(config_json);
  // Sealed values that fail to open are missing from this object, so one broken header does not
  // keep the page from being shown.
  const sorted_json opened = opened_headers_or_dropped(data_dir, config_json);
  for (auto& [name, value] : (*view)["headers"].items()) {
    const bool sealed = value.is_string() && secrets::SecretStore::is_sealed(value.get_ref<const std::string&>());
    // Plain headers such as "Accept" pass through unless their value is sealed or their name
    // counts as secret.
    if (!is_secret_header(name, value) && !sealed) continue;
    // A value that no longer opens is shown empty, to be typed again; one
    // sealed under a name that no longer counts as a secret is shown as it is.
    auto found = opened.find(name);
    if (found == opened.end()) {
      value = "";
    } else {
      const std::string& plaintext = found->get_ref<const std::string&>();
      value = secrets::is_secret_name(name) ? secrets::mask(plaintext) : plaintext;
    }
  }
  return jsonx::dump(*view);
}

// For use in a request, so it is stricter than `page_source_headers`: one sealed value that does
// not open fails the whole call instead of being left out.
Result<std::string> open_source_headers(const std::filesystem::path& data_dir, std::string_view config_json) {
  auto view = config_with_headers(config_json);
  if (!view) return std::string(config_json);
  bool changed = false;
  std::shared_ptr<const secrets::SecretStore> store;
  for (auto& [name, value] : (*view)["headers"].items()) {
    if (!value.is_string() || !secrets::SecretStore::is_sealed(value.get_ref<const std::string&>())) continue;
    if (!store) store = TRY(store_of(data_dir));
    auto plaintext = store->open(value.get_ref<const std::string&>());
    if (!plaintext.ok()) return fail(kDecryptFailed);
    value = plaintext.take_value();
    changed = true;
  }
  // With nothing opened the text goes back exactly as received, without being reordered or
  // reformatted.
  if (!changed) return std::string(config_json);
  return jsonx::dump(*view);
}

Status store_source_api_key(const sqlite::Connection& connection, const std::filesystem::path& data_dir,
                            std::string_view source_id, std::string_view api_key) {
  // Key, vector and ciphertext are all made before the table is touched, so a failure in any of
  // them leaves the earlier row in place.
  auto key = TRY(source_key(data_dir));
  Bytes iv(kIvBytes);
  // Every save draws a new vector. All sources in a data directory share one key, and GCM loses
  // its protection when a vector is used twice with the same key.
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return fail("could not generate a random vector");
  Bytes sealed = TRY(encrypt(key, iv, source_id, api_key));
  // One row per source. Ciphertext and vector are replaced in the same statement, since either is
  // useless without the other.
  TRY(connection.execute(
      "INSERT INTO knowledge_source_secrets (source_id, api_key_ciphertext, api_key_iv, updated_at) "
      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(source_id) DO UPDATE SET "
      "api_key_ciphertext = excluded.api_key_ciphertext, api_key_iv = excluded.api_key_iv, "
      "updated_at = excluded.updated_at",
      source_id, base64_encode(sealed), base64_encode(iv), util::now_ms()));
  return {};
}

Result<KnowledgeSource> attach_source_api_key(const sqlite::Connection& connection,
                                              const std::filesystem::path& data_dir, KnowledgeSource source) {
  // Other types are returned as stored, with sealed headers still sealed.
  if (source.source_type != "http") return source;
  // The returned record holds secrets in the clear from here on; it is meant for the query and
  // must not be stored or shown.
  source.config_json = TRY(open_source_headers(data_dir, source.config_json));
  auto stored = TRY(connection.query_optional(
      "SELECT api_key_ciphertext, api_key_iv FROM knowledge_source_secrets WHERE source_id = ?1",
      [](const sqlite::Statement& row) { return StoredSecret{row.column_text(0), row.column_text(1)}; }, source.id));
  // A source without a stored key is valid and is returned with its headers opened.
  if (!stored) return source;
  // The steps undo `store_source_api_key`. `source.id` must equal the id used there, because it is
  // part of what the tag authenticates.
  auto key = TRY(source_key(data_dir));
  Bytes sealed = TRY(base64_decode(stored->ciphertext));
  Bytes iv = TRY(base64_decode(stored->iv));
  // `decrypt` takes the vector's length from the vector itself, so a wrong length has to be caught
  // here.
  if (iv.size() != kIvBytes) return fail("Invalid Length");
  std::string api_key = TRY(decrypt(key, iv, source.id, sealed));
  // The key is about to become a JSON string, which must be valid UTF-8.
  if (auto bad = first_invalid_utf8(api_key)) {
    return fail("invalid utf-8 sequence at byte index " + std::to_string(*bad));
  }
  json config = TRY(jsonx::parse(source.config_json));
  // A configuration that is no object has no place for the key, so it is returned without one.
  if (!config.is_object()) return source;
  sorted_json with_key = jsonx::sorted(config);
  // Replaces any "apiKey" still in the configuration; `build_request` reads it from here for the
  // Authorization header.
  with_key["apiKey"] = api_key;
  source.config_json = jsonx::dump(with_key);
  return source;
}

}  // namespace knowledge
