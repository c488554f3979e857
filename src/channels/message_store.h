// The database steps around one channel message: its rows, the agent that
// answers it, the session its conversation is bound to, and the user message
// stored in that session. Every function runs on a connection the caller
// holds locked and answers a value or one error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/attachments.h"
#include "channels/channel_record.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace channels::runtime {

/// The display name written as the sender of every outbound row.
inline constexpr std::string_view kProductSenderName = "Veltrin";

struct NewChannelMessage {
  std::string channel_id;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> external_message_id;
  std::string direction;  // "inbound" or "outbound"
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::string content;
  std::string status;
  std::string error;
};

/// Inserts one channel_messages row as given (nothing trimmed or defaulted),
/// created now; answers its new id.
Result<std::string> insert_channel_message(const sqlite::Connection& connection, const NewChannelMessage& message);

/// One channel_message_attachments row per record, in order, each created
/// now. Stops at the first failing row (earlier rows stay: no transaction).
Status insert_attachment(const sqlite::Connection& connection, const std::string& channel_message_id,
                         const std::vector<SavedChannelAttachment>& attachments);

/// The channel's default agent (trimmed, not looked up) or the most recently
/// updated agent; none: "channels.agentRequired".
Result<std::string> resolve_agent(const sqlite::Connection& connection, const Channel& channel);

/// The session bound to the conversation, or a new session and binding made
/// in one transaction (title "<channel name> · <sender name or conversation
/// id>"). An empty conversation id: "channels.externalConversationRequired".
Result<std::string> bind_session(const sqlite::Connection& connection, const Channel& channel,
                                 const std::string& agent_id, const std::string& external_conversation_id,
                                 const std::optional<std::string>& sender_name);

/// In one transaction: the user message (content trimmed), the session's
/// automatic title and updated_at, and the inbound row moved to "success"
/// with its session and message. Answers the message's id and created_at.
struct StoredUserMessage {
  std::string id;
  int64_t created_at = 0;
};
Result<StoredUserMessage> store_user_message(const sqlite::Connection& connection, const std::string& session_id,
                                             const std::string& channel_message_id, const std::string& content);

}  // namespace channels::runtime
