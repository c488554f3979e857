// The SaleSmartly adapter's entry (POST /channels/salesmartly/<secret>) and
// its message task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "channels/channel_record.h"
#include "channels/conversation_locks.h"
#include "channels/message_input.h"
#include "channels/salesmartly_message.h"
#include "platform/json.h"
#include "platform/result.h"

namespace channels::salesmartly {

/// Checks the receiver secret of the path against the configured one (in
/// constant time), reads the one message of the body, and hands it to a
/// runtime task before answering {"code":0,"msg":"success"}.
Result<json> handle_webhook(const app::AppHandle& app, const std::optional<std::string>& path_secret,
                            std::string_view body);

/// The task body: pipeline, then the reply (or the apology); `place` as for
/// the Feishu task.
void process_message(const app::AppHandle& app, Channel channel, SalesmartlyMessage message,
                     ChannelMessageInput input, bool zh, std::shared_ptr<runtime::ConversationPlace> place = nullptr);

}  // namespace channels::salesmartly
