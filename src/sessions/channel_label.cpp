// Display names of the channel types.
#include "sessions/channel_label.h"

#include "platform/text.h"

namespace history {

// Picks the name shown for a channel: a fixed label by exact type and language, or the trimmed
// stored name for types without one.
std::optional<std::string> channel_type_label(std::string_view channel_type, bool is_zh) {
  if (channel_type == "feishu") return is_zh ? "飞书" : "Feishu";
  if (channel_type == "wechat_work") return is_zh ? "企业微信" : "WeCom";
  if (channel_type == "wechat_personal") return is_zh ? "微信个人号" : "WeChat Personal";
  // This label and the next are the same in both languages, so is_zh plays no part.
  if (channel_type == "salesmartly") return "SaleSmartly";
  if (channel_type == "qq") return "QQ";
  return std::nullopt;
}

std::string channel_display_name(std::string_view channel_type, std::string_view stored_name, bool is_zh) {
  if (auto label = channel_type_label(channel_type, is_zh)) return *label;
  return text::trim(stored_name);
}

}  // namespace history
