// The WeCom adapter: the URL check (GET /channels/wechat-work), the message
// callback (POST), and the message task that runs the channel pipeline and
// sends the reply through the WeCom server interface.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/channel_record.h"
#include "channels/conversation_locks.h"
#include "channels/message_input.h"
#include "platform/json.h"
#include "platform/result.h"

namespace channels::wechat_work {

/// The decrypted echostr of a URL check, given the channel's credentials.
Result<std::string> verify_url(const json& credentials, std::string_view query, bool zh);

/// "success" once a text message has been handed to its task (other message
/// types are answered the same and dropped), or the first failure's text.
Result<std::string> handle_callback(const app::AppHandle& app, std::string_view query, std::string_view body);

/// The task body; `place` as for the Feishu task.
void process_message(const app::AppHandle& app, ChannelMessageInput input, Channel channel, std::string recipient,
                     bool zh, std::shared_ptr<runtime::ConversationPlace> place = nullptr);

}  // namespace channels::wechat_work
