// Reading SaleSmartly callbacks and picking their message, id and sender.
#include "channels/salesmartly_message.h"

#include <set>

#include "platform/json_reader.h"
#include "platform/text.h"

namespace channels::salesmartly {
namespace {

// The order is a priority: pick_message stops at the first of these keys that holds a non-empty
// array, so a callback with both "messages" and "items" is read from "messages".
constexpr std::string_view kListKeys[] = {"messages", "message_list", "messageList", "chat_messages",
                                          "chatMessages", "records", "items"};
// Tried in this order by message_content, and blank values are passed over: {"content":"
// ","text":"hi"} gives "hi".
constexpr std::string_view kContentKeys[] = {"message", "content", "text", "body", "msg", "message_content",
                                             "messageContent", "content_text", "contentText", "plain_text",
                                             "plainText"};
// message_id walks this list twice, over the top-level keys and then over the chosen element, so
// reordering it changes both searches. The specific "message_id" beats a plain "id" in the same
// object.
constexpr std::string_view kIdKeys[] = {"message_id", "messageId", "msg_id", "msgId", "msgid", "id",
                                        "event_id", "eventId", "uuid", "message_uuid", "messageUuid", "record_id"};
constexpr std::string_view kNameKeys[] = {"nickname", "nick_name", "nickName", "user_name", "userName",
                                          "username", "customer_name", "customerName", "visitor_name",
                                          "visitorName", "chat_user_name", "chatUserName", "display_name",
                                          "displayName", "name"};
constexpr std::string_view kSenderObjectKeys[] = {"user", "customer", "visitor", "contact", "chat_user", "chatUser"};

// These must stay the same nine keys that read_message reads into typed members. A key listed here
// but not read there would vanish, since listed keys are kept out of `extra`.
const std::set<std::string, std::less<>> kDeclared = {"project_id", "chat_user_id", "message",  "message_type",
                                                      "robot_id",   "robot_name",   "channel",  "channel_id",
                                                      "module"};

// Parses keeping the last of repeated keys, but reports a repeated declared
// key of the top-level object.
std::optional<json> parse_top_level(std::string_view body, bool& repeated_declared) {
  auto document = jsonx::read_document(body);
  if (!document.ok()) return std::nullopt;
  for (const auto& repeated : document->repeated) {
    // Depth 1 means a member of the top-level object. Two "message" keys make the callback
    // unreadable, while two "items" keys pass and the last one counts.
    if (repeated.depth == 1 && kDeclared.count(repeated.key)) repeated_declared = true;
  }
  return std::move(document->value);
}

std::optional<std::string> first_name_in(const json& object) {
  for (auto key : kNameKeys) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    // The text comes back trimmed, so a null or blank name counts as absent and the next key is
    // tried.
    std::string text = value_text(*it);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

}  // namespace

std::string value_text(const json& value) {
  if (value.is_null()) return {};
  // Handled before the general dump, though the words are the same; false becomes "false", which
  // is non-empty and therefore counts as a found value for the callers.
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_string()) return text::trim(value.get_ref<const std::string&>());
  // Numbers, arrays and objects end here: 42 becomes "42", and an empty array becomes "[]", which
  // callers testing for empty text accept as a value.
  return jsonx::dump(value);
}

Result<SalesmartlyMessage> read_message(std::string_view body) {
  bool repeated = false;
  auto parsed = parse_top_level(body, repeated);
  if (!parsed || repeated || !parsed->is_object()) return fail("unreadable");
  SalesmartlyMessage m;
  // Requires the key but accepts any type, null included. A null passes here and turns into ""
  // later through value_text.
  auto any = [&](const char* key, json& out) {
    auto it = parsed->find(key);
    if (it == parsed->end()) return false;
    out = *it;
    return true;
  };
  // The result means "acceptable", not "found": an optional key that is missing or null returns
  // true and leaves `out` empty. A value of another type fails even when the key is optional.
  auto str = [&](const char* key, std::string& out, bool required) {
    auto it = parsed->find(key);
    if (it == parsed->end() || (!required && it->is_null())) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  // Only "message" may be missing. A numeric chat_user_id such as 123 fails the whole callback,
  // whereas a numeric project_id is kept as JSON.
  const bool ok = any("project_id", m.project_id) && str("chat_user_id", m.chat_user_id, true) &&
                  str("message", m.message, false) && any("message_type", m.message_type) &&
                  any("robot_id", m.robot_id) && str("robot_name", m.robot_name, true) && any("channel", m.channel) &&
                  any("channel_id", m.channel_id) && str("module", m.module, true);
  if (!ok) return fail("unreadable");
  // The later searches for lists, ids and names look only in `extra`, so an unknown key has to be
  // kept here to be found at all.
  for (auto& [key, value] : parsed->items())
    if (!kDeclared.count(key)) m.extra[key] = value;
  return m;
}

std::string message_content(const json& value) {
  // A list element that is a bare string has no content by this rule, so pick_message treats it
  // like an empty one.
  if (!value.is_object()) return {};
  for (auto key : kContentKeys) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    std::string text = value_text(*it);
    if (!text.empty()) return text;
  }
  return {};
}

std::optional<json> pick_message(const SalesmartlyMessage& message) {
  for (auto key : kListKeys) {
    auto it = message.extra.find(std::string(key));
    // A key holding an empty array or something other than an array does not end the search; the
    // next key is tried.
    if (it == message.extra.end() || !it->second.is_array() || it->second.empty()) continue;
    const json& list = it->second;
    // The test comes before the decrement takes effect, so the unsigned index cannot wrap: a size
    // of 3 visits 2, 1, 0. Going backwards makes the last element with content win.
    for (size_t i = list.size(); i-- > 0;)
      if (!message_content(list[i]).empty()) return list[i];
    // An element without content is still returned because message_id may find an id in it. Lists
    // under later keys are not consulted once a non-empty one was found.
    return list.back();
  }
  return std::nullopt;
}

std::optional<std::string> message_id(const SalesmartlyMessage& message, const std::optional<json>& element) {
  // An id beside the list wins over one inside it: {"id":7,"messages":[{"message_id":"a"}]} gives
  // "7".
  for (auto key : kIdKeys) {
    auto it = message.extra.find(std::string(key));
    if (it == message.extra.end()) continue;
    std::string text = value_text(it->second);
    if (!text.empty()) return text;
  }
  if (!element || !element->is_object()) return std::nullopt;
  for (auto key : kIdKeys) {
    auto it = element->find(key);
    if (it == element->end()) continue;
    std::string text = value_text(*it);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::optional<std::string> sender_name(const SalesmartlyMessage& message) {
  for (auto key : kNameKeys) {
    auto it = message.extra.find(std::string(key));
    if (it == message.extra.end()) continue;
    std::string text = value_text(it->second);
    if (!text.empty()) return text;
  }
  // Reached only when no flat name key gave text. An object without a usable name does not stop
  // the search, so a nameless "user" still lets "customer" supply one.
  for (auto key : kSenderObjectKeys) {
    auto it = message.extra.find(std::string(key));
    if (it == message.extra.end() || !it->second.is_object()) continue;
    if (auto name = first_name_in(it->second)) return name;
  }
  return std::nullopt;
}

std::string message_text(const std::string& content, const std::string& type_text, bool zh) {
  // Type "1" is passed on without a prefix. value_text makes the number 1 and the string "1" equal
  // here. Type 2 with content "x" reads "SaleSmartly received a message of type 2: x".
  if (!content.empty() && type_text == "1") return content;
  if (!content.empty())
    return pick(zh, "SaleSmartly received a message of type ", "SaleSmartly 收到 ") + type_text +
           pick(zh, ": ", " 类型消息：") + content;
  // Empty content lands here for type 1 too, so the returned text is non-empty in each case.
  return pick(zh, "SaleSmartly received a message of type ", "SaleSmartly 收到 ") + type_text +
         pick(zh, ", but the message content is empty.", " 类型消息，但消息内容为空。");
}

std::optional<std::string> webhook_secret(const json& credentials) {
  if (!credentials.is_object()) return std::nullopt;
  for (const char* key : {"webhookSecret", "webhookToken", "verifyToken"}) {
    auto it = credentials.find(key);
    if (it == credentials.end()) continue;
    // A key that is present but unusable ends the search:
    // {"webhookSecret":null,"webhookToken":"t"} counts as not configured.
    if (!it->is_string()) return std::nullopt;
    std::string secret = text::trim(it->get_ref<const std::string&>());
    if (secret.empty()) return std::nullopt;
    return secret;
  }
  return std::nullopt;
}

}  // namespace channels::salesmartly
