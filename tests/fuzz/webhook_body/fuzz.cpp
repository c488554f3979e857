// Bodies and query strings of webhook requests as the chat platforms send
// them: a Feishu callback (plain or encrypted), a WeCom verification query,
// and a SaleSmartly message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "channels/feishu_envelope.h"
#include "channels/salesmartly_message.h"
#include "channels/wechat_work_crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static const json credentials = {{"appId", "cli_x"}, {"appSecret", "s"}, {"verificationToken", "token"},
                                   {"encryptKey", "key"}, {"corpId", "corp"}, {"token", "token"},
                                   {"encodingAesKey", "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"}};
  (void)channels::feishu::decide_callback(bytes, credentials, size % 2 == 0);
  (void)channels::wechat_work::read_callback_query(bytes, false);
  (void)channels::wechat_work::query_param(bytes, "echostr");
  (void)channels::salesmartly::read_message(bytes);
  return 0;
}
