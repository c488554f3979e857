// JSON of messages and their extras.
#include "sessions/message_record.h"

#include "platform/json_writer.h"

namespace history {

namespace {

using jsonx::or_null;

// Empty status or error strings are sent as they are, since the record holds plain strings here; a
// new field needs the same key and position in write_delivery, or the two output forms drift
// apart.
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
  // Sender id and name are optional in the record; going through or_null keeps both keys in the
  // object even when there is no value.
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
  // The size is optional, so an unknown size stays distinct from a file of 0 bytes.
  out["sizeBytes"] = or_null(attachment.size_bytes);
  out["textContent"] = attachment.text_content;
  out["status"] = attachment.status;
  out["error"] = attachment.error;
  out["createdAt"] = attachment.created_at;
  out["canSave"] = attachment.can_save;
  return out;
}

// Starts from an explicit array, so an empty list comes out as [] and a reader can loop over it
// without a null check. Order follows the vector.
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
  // A draft has no message id yet, and the key is still sent.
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
  // The record carries no file path, so this flag is all the JSON says about whether the file can
  // be opened.
  out["canOpen"] = attachment.can_open;
  return out;
}

// Builds the complete tree by handing each list to array_of with the converter of its element
// type. Lists without entries become [], while a missing delivery or sender becomes null. Keys
// changed here must change in write_message, serialize_message_core and serialize_message_rest
// too.
json message_to_json(const ChatMessage& message) {
  json out = json::object();
  out["id"] = message.id;
  out["sessionId"] = message.session_id;
  out["role"] = message.role;
  out["content"] = message.content;
  out["createdAt"] = message.created_at;
  out["runSteps"] = array_of(message.run_steps, run_step_to_json);
  // The optional is dereferenced only when it holds a value; json(nullptr) gives both arms of the
  // conditional the same type.
  out["channelDelivery"] = message.channel_delivery ? delivery_to_json(*message.channel_delivery) : json(nullptr);
  out["channelSender"] = message.channel_sender ? sender_to_json(*message.channel_sender) : json(nullptr);
  out["channelAttachments"] = array_of(message.channel_attachments, channel_attachment_to_json);
  out["attachments"] = array_of(message.attachments, attachment_to_json);
  return out;
}

json messages_to_json_array(const std::vector<ChatMessage>& messages) { return array_of(messages, message_to_json); }

namespace {

// The writers below print what the *_to_json trees above print, key for key:
// a session's whole history is written this way without building its tree.

void write_run_step(jsonx::Writer& w, const MessageRunStep& step) {
  w.begin_object();
  w.key("id").text(step.id);
  w.key("label").text(step.label);
  // An optional goes through the same call as a plain string; with no value it has to print null,
  // to match or_null in the tree form.
  w.key("detail").text(step.detail);
  w.key("status").text(step.status);
  w.key("skillName").text(step.skill_name);
  w.key("startedAt").integer(step.started_at);
  w.key("finishedAt").integer(step.finished_at);
  w.key("latencyMs").integer(step.latency_ms);
  w.end_object();
}

void write_delivery(jsonx::Writer& w, const ChannelDelivery& delivery) {
  w.begin_object();
  w.key("channelId").text(delivery.channel_id);
  w.key("channelType").text(delivery.channel_type);
  w.key("channelName").text(delivery.channel_name);
  w.key("channelMessageId").text(delivery.channel_message_id);
  w.key("status").text(delivery.status);
  w.key("error").text(delivery.error);
  w.key("createdAt").integer(delivery.created_at);
  w.end_object();
}

void write_sender(jsonx::Writer& w, const ChannelSender& sender) {
  w.begin_object();
  w.key("channelId").text(sender.channel_id);
  w.key("channelType").text(sender.channel_type);
  w.key("channelName").text(sender.channel_name);
  w.key("channelMessageId").text(sender.channel_message_id);
  w.key("senderId").text(sender.sender_id);
  w.key("senderName").text(sender.sender_name);
  w.key("createdAt").integer(sender.created_at);
  w.end_object();
}

void write_channel_attachment(jsonx::Writer& w, const ChannelMessageAttachment& attachment) {
  w.begin_object();
  w.key("id").text(attachment.id);
  w.key("channelMessageId").text(attachment.channel_message_id);
  w.key("kind").text(attachment.kind);
  w.key("fileName").text(attachment.file_name);
  w.key("mimeType").text(attachment.mime_type);
  w.key("sizeBytes").integer(attachment.size_bytes);
  w.key("textContent").text(attachment.text_content);
  w.key("status").text(attachment.status);
  w.key("error").text(attachment.error);
  w.key("createdAt").integer(attachment.created_at);
  w.key("canSave").boolean(attachment.can_save);
  w.end_object();
}

void write_attachment(jsonx::Writer& w, const MessageAttachment& attachment) {
  w.begin_object();
  w.key("id").text(attachment.id);
  w.key("messageId").text(attachment.message_id);
  w.key("sessionId").text(attachment.session_id);
  w.key("source").text(attachment.source);
  w.key("kind").text(attachment.kind);
  w.key("fileName").text(attachment.file_name);
  w.key("mimeType").text(attachment.mime_type);
  w.key("sizeBytes").integer(attachment.size_bytes);
  w.key("textContent").text(attachment.text_content);
  w.key("status").text(attachment.status);
  w.key("error").text(attachment.error);
  w.key("createdAt").integer(attachment.created_at);
  w.key("canOpen").boolean(attachment.can_open);
  w.end_object();
}

// Passes the one writer on to every element, so the commas between elements and the nesting are
// tracked in a single place. An empty vector still gives a complete [].
template <class T, class Write>
void write_array(jsonx::Writer& w, const std::vector<T>& items, Write write) {
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

void write_message(jsonx::Writer& w, const ChatMessage& message) {
  w.begin_object();
  w.key("id").text(message.id);
  w.key("sessionId").text(message.session_id);
  w.key("role").text(message.role);
  w.key("content").text(message.content);
  w.key("createdAt").integer(message.created_at);
  // The key stands alone here because the next call supplies its value; nothing else may be
  // written between the two.
  w.key("runSteps");
  write_array(w, message.run_steps, write_run_step);
  w.key("channelDelivery");
  if (message.channel_delivery) {
    write_delivery(w, *message.channel_delivery);
  } else {
    // The key is already out, so a value must follow even when there is no delivery; leaving it
    // out would make the JSON invalid.
    w.null();
  }
  w.key("channelSender");
  if (message.channel_sender) {
    write_sender(w, *message.channel_sender);
  } else {
    w.null();
  }
  w.key("channelAttachments");
  write_array(w, message.channel_attachments, write_channel_attachment);
  w.key("attachments");
  write_array(w, message.attachments, write_attachment);
  w.end_object();
}

// Estimates the output length in bytes for reserving, not as a limit. One message with 100 bytes
// of content and two steps, one with a 40-byte detail and one without, gives 2 + (100 + 256 + 2 *
// 256) + 40 = 910. Attachment texts and the growth from escaping are not counted; the string
// simply grows past the estimate when they need more.
size_t estimated_text_size(const std::vector<ChatMessage>& messages) {
  size_t size = 2;
  for (const auto& message : messages) {
    size += message.content.size() + 256 + message.run_steps.size() * 256;
    for (const auto& step : message.run_steps) size += step.detail ? step.detail->size() : 0;
  }
  return size;
}

}  // namespace

void serialize_messages(const std::vector<ChatMessage>& messages, std::string& output) {
  // The estimate is added to the present size because the text is appended: with 10 bytes already
  // there and an estimate of 910, room for 920 is reserved.
  output.reserve(output.size() + estimated_text_size(messages));
  jsonx::Writer w(output);
  write_array(w, messages, write_message);
}

// Leaves the object open on purpose, so the output is valid JSON only once serialize_run_steps and
// then serialize_message_rest have appended to the same string. The keys and their order must stay
// equal to the start of write_message.
void serialize_message_core(const ChatMessage& message, std::string& output) {
  jsonx::Writer w(output);
  w.begin_object();
  w.key("id").text(message.id);
  w.key("sessionId").text(message.session_id);
  w.key("role").text(message.role);
  w.key("content").text(message.content);
  w.key("createdAt").integer(message.created_at);
  // Written by hand with its leading comma, as the value comes later from another writer. This
  // relies on w having put all its text into output already.
  output += ",\"runSteps\":";
}

// A new writer starts at the array itself and puts no comma before it, so the text fits directly
// behind the colon that the core ends with. No steps gives [].
void serialize_run_steps(const std::vector<MessageRunStep>& steps, std::string& output) {
  jsonx::Writer w(output);
  write_array(w, steps, write_run_step);
}

namespace {

/// One value written with `write`, or null when there is none.
template <class T, class Write>
void write_optional(std::string& output, const std::optional<T>& value, Write write) {
  // The caller has just appended a key and colon, so a missing value must still leave a null
  // behind.
  if (!value) {
    output += "null";
    return;
  }
  jsonx::Writer w(output);
  write(w, *value);
}

}  // namespace

// Must follow a finished run steps array, since it begins with a comma. For a message without
// steps or extras, the core ends in "runSteps":, the steps add [], and this adds
// ,"channelDelivery":null,"channelSender":null,"channelAttachments":[],"attachments":[]}.
void serialize_message_rest(const ChatMessage& message, std::string& output) {
  // Each value is a whole JSON value of its own, so a fresh writer per value
  // puts no comma before it; the keys between are written here.
  output += ",\"channelDelivery\":";
  write_optional(output, message.channel_delivery, write_delivery);
  output += ",\"channelSender\":";
  write_optional(output, message.channel_sender, write_sender);
  output += ",\"channelAttachments\":";
  {
    // The block ends this writer's life before the next key is appended to the string by hand.
    jsonx::Writer w(output);
    write_array(w, message.channel_attachments, write_channel_attachment);
  }
  output += ",\"attachments\":";
  {
    jsonx::Writer w(output);
    write_array(w, message.attachments, write_attachment);
  }
  // Closes the object that serialize_message_core opened; that writer is gone, so the brace is
  // added as plain text.
  output += "}";
}

// Takes the list by value: a caller should move it in, because passing a named list copies it and
// keeps the original alive, which undoes the early release below.
Result<json> messages_to_json(std::vector<ChatMessage> messages) {
  std::string text;
  {
    // The list is gone before its text is copied into the answer, so a long
    // history is never held three times over.
    auto consumed = std::move(messages);
    serialize_messages(consumed, text);
  }
  return jsonx::raw(std::move(text));
}

}  // namespace history
