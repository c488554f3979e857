// JSON of messages and their extras.
#include "sessions/message_record.h"

namespace history {

namespace {

using jsonx::or_null;

json delivery_to_json(const ChannelDelivery& delivery) {
  json out = json::object();
  out["channelId"] = delivery.channel_id;
  out["channelType"] = delivery.channel_type;
  out["channelName"] = delivery.channel_name;
  out["channelMessageId"] = delivery.channel_message_id;
  out["status"] = delivery.status;
  out["error"] = delivery.error;
  out["createdAt"] = delivery.created_at;
  return out;
}

json sender_to_json(const ChannelSender& sender) {
  json out = json::object();
  out["channelId"] = sender.channel_id;
  out["channelType"] = sender.channel_type;
  out["channelName"] = sender.channel_name;
  out["channelMessageId"] = sender.channel_message_id;
  out["senderId"] = or_null(sender.sender_id);
  out["senderName"] = or_null(sender.sender_name);
  out["createdAt"] = sender.created_at;
  return out;
}

json channel_attachment_to_json(const ChannelMessageAttachment& attachment) {
  json out = json::object();
  out["id"] = attachment.id;
  out["channelMessageId"] = attachment.channel_message_id;
  out["kind"] = attachment.kind;
  out["fileName"] = attachment.file_name;
  out["mimeType"] = attachment.mime_type;
  out["sizeBytes"] = or_null(attachment.size_bytes);
  out["textContent"] = attachment.text_content;
  out["status"] = attachment.status;
  out["error"] = attachment.error;
  out["createdAt"] = attachment.created_at;
  out["canSave"] = attachment.can_save;
  return out;
}

template <class T, class Write>
json array_of(const std::vector<T>& items, Write write) {
  json out = json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

}  // namespace

json run_step_to_json(const MessageRunStep& step) {
  json out = json::object();
  out["id"] = step.id;
  out["label"] = step.label;
  out["detail"] = or_null(step.detail);
  out["status"] = step.status;
  out["skillName"] = or_null(step.skill_name);
  out["startedAt"] = step.started_at;
  out["finishedAt"] = or_null(step.finished_at);
  out["latencyMs"] = or_null(step.latency_ms);
  return out;
}

json attachment_to_json(const MessageAttachment& attachment) {
  json out = json::object();
  out["id"] = attachment.id;
  out["messageId"] = or_null(attachment.message_id);
  out["sessionId"] = attachment.session_id;
  out["source"] = attachment.source;
  out["kind"] = attachment.kind;
  out["fileName"] = attachment.file_name;
  out["mimeType"] = attachment.mime_type;
  out["sizeBytes"] = or_null(attachment.size_bytes);
  out["textContent"] = attachment.text_content;
  out["status"] = attachment.status;
  out["error"] = attachment.error;
  out["createdAt"] = attachment.created_at;
  out["canOpen"] = attachment.can_open;
  return out;
}

json message_to_json(const ChatMessage& message) {
  json out = json::object();
  out["id"] = message.id;
  out["sessionId"] = message.session_id;
  out["role"] = message.role;
  out["content"] = message.content;
  out["createdAt"] = message.created_at;
  out["runSteps"] = array_of(message.run_steps, run_step_to_json);
  out["channelDelivery"] = message.channel_delivery ? delivery_to_json(*message.channel_delivery) : json(nullptr);
  out["channelSender"] = message.channel_sender ? sender_to_json(*message.channel_sender) : json(nullptr);
  out["channelAttachments"] = array_of(message.channel_attachments, channel_attachment_to_json);
  out["attachments"] = array_of(message.attachments, attachment_to_json);
  return out;
}

json messages_to_json_array(const std::vector<ChatMessage>& messages) { return array_of(messages, message_to_json); }

void serialize_messages(const std::vector<ChatMessage>& messages, std::string& output) {
  output += jsonx::dump(messages_to_json_array(messages));
}

Result<json> messages_to_json(std::vector<ChatMessage> messages) {
  auto consumed = std::move(messages);
  return messages_to_json_array(consumed);
}

}  // namespace history
