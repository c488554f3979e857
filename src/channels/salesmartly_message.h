// The SaleSmartly callback body and the loose ways a message, its id and its
// sender's name are found in it; also how any JSON value becomes text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace channels::salesmartly {

struct SalesmartlyMessage {
  json project_id;
  std::string chat_user_id;
  std::string message;
  json message_type;
  json robot_id;
  std::string robot_name;
  json channel;
  json channel_id;
  std::string module;
  /// Every other top-level key, in byte order of the key.
  std::map<std::string, json> extra;
};

/// Reads the body; any deviation (not an object, a required key missing, a
/// declared key of the wrong type or given twice, trailing text) fails.
Result<SalesmartlyMessage> read_message(std::string_view body);

/// null → "", booleans as words, integers in decimal, other numbers as a JSON
/// writer prints them, strings trimmed, arrays and objects as compact JSON.
std::string value_text(const json& value);

/// The first non-empty content of an object under the content keys.
std::string message_content(const json& value);

/// The message element of the first non-empty message list: the last element
/// with content, else the last element.
std::optional<json> pick_message(const SalesmartlyMessage& message);

/// The message id from the top-level keys, else from the message element.
std::optional<std::string> message_id(const SalesmartlyMessage& message, const std::optional<json>& element);

/// The sender's name from the top-level keys, else from a sender object.
std::optional<std::string> sender_name(const SalesmartlyMessage& message);

/// The text handed to the pipeline for the content and type text.
std::string message_text(const std::string& content, const std::string& type_text, bool zh);

/// The configured receiver secret: the first present of webhookSecret,
/// webhookToken, verifyToken decides alone; non-blank text, trimmed.
std::optional<std::string> webhook_secret(const json& credentials);

}  // namespace channels::salesmartly
