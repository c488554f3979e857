// Strict readers and the JSON form of the pipeline's records.
#include "channels/message_input.h"

#include <string_view>

namespace channels {

namespace {

/// A record may come as an object or as an array of its values in field
/// order; both are read through this view of one field.
struct FieldSource {
  const json& value;
  const std::vector<std::string_view>& names;

  /// The field's JSON value, or null when absent.
  const json* find(std::string_view key) const {
    if (value.is_object()) {
      auto it = value.find(std::string(key));
      return it == value.end() ? nullptr : &*it;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key) return i < value.size() ? &value[i] : nullptr;
    }
    return nullptr;
  }

  Result<const json*> require(std::string_view key) const {
    const json* found = find(key);
    if (found == nullptr) return fail("missing field `" + std::string(key) + "`");
    return found;
  }

  Result<std::string> text(std::string_view key) const { return jsonx::expect_string(*TRY(require(key)), key); }

  Result<std::string> text_or_empty(std::string_view key) const {
    const json* found = find(key);
    if (found == nullptr) return std::string();
    return jsonx::expect_string(*found, key);
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    const json* found = find(key);
    if (found == nullptr || found->is_null()) return std::optional<std::string>{};
    return std::optional<std::string>(TRY(jsonx::expect_string(*found, key)));
  }
};

Status check_shape(const json& value, const std::vector<std::string_view>& names, std::string_view type_name) {
  if (value.is_array()) {
    if (value.size() > names.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(type_name) +
                  " with " + std::to_string(names.size()) + " elements");
    }
    return {};
  }
  return jsonx::require_object(value, type_name);
}

const std::vector<std::string_view> kMessageFields = {
    "channelId", "externalConversationId", "conversationType", "externalMessageId", "senderId",
    "senderName", "content", "mentioned", "attachments"};

const std::vector<std::string_view> kAttachmentFields = {"kind", "fileName", "mimeType", "sizeBytes",
                                                         "url", "dataBase64", "encryptedQueryParam", "aesKey",
                                                         "fileId", "text"};

}  // namespace

Result<ChannelAttachmentInput> read_attachment_input(const json& value) {
  TRY(check_shape(value, kAttachmentFields, "ChannelAttachmentInput"));
  FieldSource f{value, kAttachmentFields};
  ChannelAttachmentInput a;
  a.kind = TRY(f.text_or_empty("kind"));
  a.fileName = TRY(f.text_or_empty("fileName"));
  a.mimeType = TRY(f.text_or_empty("mimeType"));
  if (const json* size = f.find("sizeBytes"); size != nullptr && !size->is_null()) {
    a.sizeBytes = TRY(jsonx::expect_int64(*size, "sizeBytes"));
  }
  a.url = TRY(f.text_or_empty("url"));
  a.dataBase64 = TRY(f.text_or_empty("dataBase64"));
  a.encryptedQueryParam = TRY(f.text_or_empty("encryptedQueryParam"));
  a.aesKey = TRY(f.text_or_empty("aesKey"));
  a.fileId = TRY(f.text_or_empty("fileId"));
  a.text = TRY(f.text_or_empty("text"));
  return a;
}

Result<ChannelMessageInput> read_message_input(const json& value) {
  TRY(check_shape(value, kMessageFields, "ChannelMessageInput"));
  FieldSource f{value, kMessageFields};
  ChannelMessageInput m;
  m.channelId = TRY(f.text("channelId"));
  m.externalConversationId = TRY(f.text("externalConversationId"));
  m.conversationType = TRY(f.optional_text("conversationType"));
  m.externalMessageId = TRY(f.optional_text("externalMessageId"));
  m.senderId = TRY(f.optional_text("senderId"));
  m.senderName = TRY(f.optional_text("senderName"));
  m.content = TRY(f.text("content"));
  const json* mentioned = TRY(f.require("mentioned"));
  if (!mentioned->is_boolean()) return jsonx::invalid_field_type("mentioned", *mentioned, "a boolean");
  m.mentioned = mentioned->get<bool>();
  if (const json* list = f.find("attachments"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return jsonx::invalid_field_type("attachments", *list, "a sequence");
    for (const auto& item : *list) m.attachments.push_back(TRY(read_attachment_input(item)));
  }
  return m;
}

json write_process_result_json(const ChannelProcessResult& r) {
  return json{{"sessionId", jsonx::or_null(r.sessionId)},
              {"replyContent", r.replyContent},
              {"inboundMessageId", r.inboundMessageId},
              {"outboundMessageId", jsonx::or_null(r.outboundMessageId)},
              {"status", r.status},
              {"reason", jsonx::or_null(r.reason)}};
}

}  // namespace channels
