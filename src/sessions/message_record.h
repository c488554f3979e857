// A message as the page and the engine see it, with what happened around it:
// run steps, channel delivery and sender, channel attachments and attached
// files. Built fresh at every load; JSON keys always present, in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace history {

/// One progress step shown under an assistant message.
struct MessageRunStep {
  std::string id;
  std::string label;
  std::optional<std::string> detail;
  std::string status;
  std::optional<std::string> skill_name;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  std::optional<int64_t> latency_ms;
};

/// The outbound channel message that carried a message to its platform.
struct ChannelDelivery {
  std::string channel_id;
  std::string channel_type;
  std::string channel_name;
  std::string channel_message_id;
  std::string status;
  std::string error;
  int64_t created_at = 0;
};

/// The inbound channel message a user message came from.
struct ChannelSender {
  std::string channel_id;
  std::string channel_type;
  std::string channel_name;
  std::string channel_message_id;
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  int64_t created_at = 0;
};

/// A file that came with an inbound channel message.
struct ChannelMessageAttachment {
  std::string id;
  std::string channel_message_id;
  std::string kind;
  std::string file_name;
  std::string mime_type;
  std::optional<int64_t> size_bytes;
  std::string text_content;
  std::string status;
  std::string error;
  int64_t created_at = 0;
  bool can_save = false;  // the stored copy is still a regular file
};

/// A file attached to a message from the interface (or still a draft).
struct MessageAttachment {
  std::string id;
  std::optional<std::string> message_id;  // none while a draft
  std::string session_id;
  std::string source;
  std::string kind;
  std::string file_name;
  std::string mime_type;
  std::optional<int64_t> size_bytes;
  std::string text_content;
  std::string status;
  std::string error;
  int64_t created_at = 0;
  bool can_open = false;
};

struct ChatMessage {
  std::string id;
  std::string session_id;
  std::string role;  // "system", "user" or "assistant"
  std::string content;
  int64_t created_at = 0;
  std::vector<MessageRunStep> run_steps;  // assistant messages only
  std::optional<ChannelDelivery> channel_delivery;
  std::optional<ChannelSender> channel_sender;                  // user messages only
  std::vector<ChannelMessageAttachment> channel_attachments;  // user messages only
  std::vector<MessageAttachment> attachments;                 // user messages only
};

json run_step_to_json(const MessageRunStep& step);
json attachment_to_json(const MessageAttachment& attachment);
json message_to_json(const ChatMessage& message);

/// The list as a JSON array value (for payloads that embed it).
json messages_to_json_array(const std::vector<ChatMessage>& messages);

/// Appends the list as one compact JSON array text to `output`.
void serialize_messages(const std::vector<ChatMessage>& messages, std::string& output);

// One message's JSON text in three parts that serialize_messages writes as
// one, so a part that cannot change is written once and kept: the core
// ({"id":...,"createdAt":...,"runSteps": -- the object left open), the run
// steps ([...]) and the rest (,"channelDelivery":...,"attachments":[...]}).
void serialize_message_core(const ChatMessage& message, std::string& output);
void serialize_run_steps(const std::vector<MessageRunStep>& steps, std::string& output);
void serialize_message_rest(const ChatMessage& message, std::string& output);

/// The answer of the send commands: the list as a raw
/// JSON array text (jsonx::raw), written without building its tree, so a
/// long session's answer costs one pass here and a copy where it is sent.
/// Consumes the list; invalid UTF-8 inside texts is replaced, so it does not
/// fail in practice.
Result<json> messages_to_json(std::vector<ChatMessage> messages);

}  // namespace history
