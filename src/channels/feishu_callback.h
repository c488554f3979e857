// The Feishu adapter's entry (POST /channels/feishu, from the platform in
// callback mode and from the long-connection worker) and its message task,
// which runs the channel pipeline and replies through the platform.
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

namespace channels::feishu {

/// Verifies, decrypts and reads one callback body; answers the challenge,
/// ignores other events and non-text messages, and hands an accepted text
/// message to a runtime task before answering {"code":0,"msg":"success"}.
Result<json> handle_event_callback(const app::AppHandle& app, std::string_view body);

/// The task body: pipeline, then the reply (or the fallback apology).
/// `place` is the conversation's place in line taken when the callback
/// arrived; none lines the message up when the pipeline gets to it.
void run_message_task(const app::AppHandle& app, ChannelMessageInput input, Channel channel, std::string message_id,
                      bool zh, std::shared_ptr<runtime::ConversationPlace> place = nullptr);

}  // namespace channels::feishu
