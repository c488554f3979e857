// The Feishu event envelope: reading it strictly from JSON, decrypting the
// "Encrypt Key" form, and the decisions of the event callback that need no
// database or network (token check, challenge, event and message filters,
// message fields, sender identity).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.h"
#include "platform/result.h"

namespace channels::feishu {

struct SenderId {
  std::optional<std::string> open_id, user_id, union_id;
};

struct Sender {
  std::optional<SenderId> sender_id;
  std::optional<std::string> name, en_name, nickname, display_name;
};

struct Message {
  std::optional<std::string> message_id, chat_id, chat_type, message_type, content;
  size_t mention_count = 0;
};

struct Header {
  std::optional<std::string> event_id, event_type, token;
};

struct Event {
  std::optional<Sender> sender;
  std::optional<Message> message;
};

struct Envelope {
  std::optional<std::string> challenge, token, encrypt;
  std::optional<Header> header;
  std::optional<Event> event;
};

/// Decrypts the Base64 "encrypt" text with the credential "encryptKey"
/// (AES-256-CBC, key = SHA-256 of the key text, IV = first 16 bytes).
Result<Envelope> decrypt_envelope(std::string_view encrypt, const json& credentials, bool zh);

/// The sender's id and the name of its id type; ("feishu_user", "open_id")
/// when the event names none.
struct SenderIdentity {
  std::string id;
  std::string id_type;
};
SenderIdentity pick_sender_id(const std::optional<Sender>& sender);

/// The trimmed "text" of a text message's content JSON.
Result<std::string> parse_text_content(const std::optional<std::string>& content, bool zh);

/// A text message the callback accepted.
struct AcceptedMessage {
  std::string message_id;  // the reply is addressed to it
  std::string chat_id;
  bool group = false;
  bool mentioned = true;
  std::string content;
  std::optional<Sender> sender;
  SenderIdentity identity;
};

/// What the callback does with a body: answer at once, or accept a message.
using CallbackDecision = std::variant<json, AcceptedMessage>;

/// Everything of the callback from reading the body to the accepted message,
/// given the channel's credentials.
Result<CallbackDecision> decide_callback(std::string_view body, const json& credentials, bool zh);

}  // namespace channels::feishu
