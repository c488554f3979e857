// The records that cross between the adapters (and the simulated message)
// and the inbound pipeline: the message as received, its attachments, and
// the outcome handed back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace channels {

struct ChannelAttachmentInput {
  std::string kind;
  std::string fileName;
  std::string mimeType;
  std::optional<int64_t> sizeBytes;
  std::string url;
  std::string dataBase64;
  std::string encryptedQueryParam;
  std::string aesKey;
  std::string fileId;
  std::string text;
};

struct ChannelMessageInput {
  std::string channelId;
  std::string externalConversationId;
  std::optional<std::string> conversationType;
  std::optional<std::string> externalMessageId;
  std::optional<std::string> senderId;
  std::optional<std::string> senderName;
  std::string content;
  bool mentioned = false;
  std::vector<ChannelAttachmentInput> attachments;
};

struct ChannelProcessResult {
  std::optional<std::string> sessionId;
  std::string replyContent;
  std::string inboundMessageId;
  std::optional<std::string> outboundMessageId;
  std::string status;  // "success", "error", "ignored", "rejected", "rate_limited"
  std::optional<std::string> reason;
};

/// Reads a message from a JSON object (or an array of its values in field
/// order). Strict: required keys channelId, externalConversationId, content,
/// mentioned; no coercion; a key given twice is refused ("duplicate field
/// `key`") when the caller parsed with duplicates kept apart. Fails with the
/// reader's text ("missing field `content`", "invalid type for ...").
Result<ChannelMessageInput> read_message_input(const json& value);

/// One attachment object (or array); every key optional, text keys must be
/// strings (null refused), sizeBytes a signed 64-bit integer or null.
Result<ChannelAttachmentInput> read_attachment_input(const json& value);

/// {"sessionId","replyContent","inboundMessageId","outboundMessageId","status","reason"}, absent as null.
json write_process_result_json(const ChannelProcessResult& result);

}  // namespace channels
