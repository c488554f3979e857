// The personal-WeChat adapter: the two local routes our own worker posts to,
// one message (the pipeline runs inside the request and its reply goes back
// in the answer) and one failed-delivery report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

namespace channels::wechat_personal {

/// POST /channels/wechat-personal.
Result<json> handle_worker_message(const app::AppHandle& app, std::string_view body);
/// POST /channels/wechat-personal/delivery.
Result<json> handle_delivery_update(const app::AppHandle& app, std::string_view body);

/// "WeChat user" (or "微信用户"), a blank and the id cut to 8 characters;
/// the base text alone for a blank id.
std::string default_sender_name(std::string_view sender_id, bool zh);

struct WorkerMessage {
  std::optional<std::string> external_message_id;
  std::string external_conversation_id;
  std::string sender_id;
  std::optional<std::string> sender_name;
  std::string content;
  std::vector<ChannelAttachmentInput> attachments;
  std::string conversation_type = "private";
};

/// The worker's message body, strictly; nullopt when unreadable.
std::optional<WorkerMessage> read_worker_message(std::string_view body);

}  // namespace channels::wechat_personal
