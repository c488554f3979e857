// Display names of the channel types, shared by the session list and the
// message history.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace history {

/// The display name of a known channel type ("feishu", "wechat_work",
/// "wechat_personal", "salesmartly", "qq"; exact match) in the UI language, or
/// none for any other type.
std::optional<std::string> channel_type_label(std::string_view channel_type, bool is_zh);

/// The label of the type when it has one, otherwise the stored name trimmed.
std::string channel_display_name(std::string_view channel_type, std::string_view stored_name, bool is_zh);

}  // namespace history
