// The personal-WeChat adapter: the two local routes our own worker posts to,
// one message (the worker's request waits while the message takes its turn
// on the channel pool, and the reply goes back in the answer) and one
// failed-delivery report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "channels/adapter_routes.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

namespace channels::wechat_personal {

/// POST /channels/wechat-personal, answered later so the router goes on
/// meanwhile: the message is read and taken in on the channel pool, and
/// `respond` gets its turn's outcome, reply included, once the turn ends. A
/// duplicate of a message already answered is answered with that outcome
/// again (the worker may never have received it); a duplicate of one still
/// waiting gets the outcome when it comes.
void start_worker_message(const app::AppHandle& app, std::string body, channel_server::Respond respond);
/// The same on the caller's thread, waiting for the answer.
channel_server::EntryAnswer handle_worker_message(const app::AppHandle& app, std::string_view body);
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
