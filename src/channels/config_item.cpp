// Required and optional credential items of a channel configuration.
#include "channels/config_item.h"

#include "platform/text.h"

namespace channels {

std::string optional_item(const json& credentials, std::string_view key) {
  if (!credentials.is_object()) return {};
  // A missing key, a value that is not a string and a blank text all end as the same empty string,
  // which config_item takes as its one sign of absence. The type is tested first because get_ref
  // throws on a mismatch.
  auto it = credentials.find(key);
  if (it == credentials.end() || !it->is_string()) return {};
  return text::trim(it->get_ref<const std::string&>());
}

Result<std::string> config_item(const json& credentials, std::string_view key, bool zh) {
  std::string value = optional_item(credentials, key);
  if (!value.empty()) return value;
  return fail((zh ? std::string("缺少频道配置项 ") : std::string("Missing channel configuration item ")) +
              std::string(key));
}

}  // namespace channels
