// The Feishu and WeCom decrypt paths. The first byte picks the road: the
// rest as the Base64 text itself, or as the plain text encrypted the way
// each platform does, so that the readers behind the decryption are reached.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channels/adapter_crypto.h"
#include "channels/feishu_envelope.h"
#include "channels/wechat_work_crypto.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t road = data[0] % 4;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const std::string kAesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  static const json credentials = {{"encryptKey", "key"}, {"corpId", "corp"}, {"token", "token"},
                                   {"encodingAesKey", kAesKey}};
  switch (road) {
    case 0:
      (void)channels::feishu::decrypt_envelope(rest, credentials, false);
      break;
    case 1: {
      const std::string iv(16, 'v');
      std::string sealed = iv + fuzz_support::aes256_cbc_encrypt(channels::crypto::sha256("key"), iv, rest, 16);
      (void)channels::feishu::decrypt_envelope(channels::crypto::base64_encode(sealed), credentials, true);
      break;
    }
    case 2:
      (void)channels::wechat_work::decrypt_message(rest, credentials, false);
      break;
    default: {
      auto key = channels::wechat_work::decode_encoding_aes_key(credentials, false);
      if (!key.ok()) return 0;
      // 16 random bytes, the length of the message in network order, the
      // message, the receiver id; the length comes from the input too, so
      // wrong lengths are tried as well.
      std::string plain(16, 'r');
      const uint32_t length = rest.size() >= 4 && (rest[0] & 1) ? static_cast<uint32_t>(rest.size() - 4)
                                                                 : static_cast<uint32_t>(rest.size());
      for (int shift = 24; shift >= 0; shift -= 8) plain.push_back(static_cast<char>((length >> shift) & 0xFF));
      plain += rest;
      std::string sealed = fuzz_support::aes256_cbc_encrypt(*key, key->substr(0, 16), plain, 32);
      (void)channels::wechat_work::decrypt_message(channels::crypto::base64_encode(sealed), credentials, true);
      break;
    }
  }
  return 0;
}
