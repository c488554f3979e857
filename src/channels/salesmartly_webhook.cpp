// SaleSmartly webhook and reply delivery.
#include "channels/salesmartly_webhook.h"

#include "app/app_state.h"
#include "channels/adapter_crypto.h"
#include "channels/callback_intake.h"
#include "channels/channel_config.h"
#include "channels/message_events.h"
#include "channels/reply_delivery.h"
#include "channels/salesmartly_reply.h"
#include "channels/send_failure.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/text.h"

namespace channels::salesmartly {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

Status check_secret(const json& credentials, const std::optional<std::string>& path_secret, bool zh) {
  auto configured = webhook_secret(credentials);
  // Tested before the presented secret, so an unconfigured channel is turned away whatever the
  // path holds.
  if (!configured)
    return fail(pick(zh, "SaleSmartly webhook secret is not configured. Save the channel configuration again.",
                     "SaleSmartly webhook secret 未配置，请重新保存频道配置。"));
  // webhook_secret trims the configured value, so the path value is trimmed as well; otherwise a
  // stray space would make equal secrets differ.
  const std::string presented = text::trim(path_secret.value_or(""));
  if (presented.empty()) return fail(pick(zh, "SaleSmartly receiver URL is missing secret.", "SaleSmartly 接收地址缺少 secret。"));
  if (!crypto::constant_time_equals(presented, *configured))
    return fail(pick(zh, "SaleSmartly receiver URL validation failed.", "SaleSmartly 接收地址校验失败"));
  return {};
}

// Lists key names without their values, which shows which unlisted keys a callback brought.
std::string extra_keys(const SalesmartlyMessage& message) {
  std::string keys;
  size_t count = 0;
  for (const auto& [key, value] : message.extra) {
    // Stops at 20 names to bound the log line. The map is sorted, so a callback with 25 extra keys
    // shows the first 20 in byte order.
    if (count++ == 20) break;
    if (!keys.empty()) keys += ",";
    keys += key;
  }
  return keys;
}

Status reply(AppState& state, const Channel& channel, const SalesmartlyMessage& message, const std::string& text,
             bool zh, SendWatch* watch) {
  FailureNote note(watch);
  // Covers the credentials parse on the next line, which can fail before send_reply sets up a note
  // of its own.
  note.set(SendFailure::Refused);
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  return send_reply(*state.http_client, credentials, message, text, zh, watch);
}

}  // namespace

channel_server::EntryAnswer handle_webhook(const app::AppHandle& app, const std::optional<std::string>& path_secret,
                                           std::string_view body) {
  auto state = app.state();
  if (!state) return fail("the application state is not ready");
  Channel channel;
  bool zh = false;
  {
    // The inner scope gives the database up before the body is parsed and before take_in_callback
    // runs. The channel and the language are copied out because they are used after it.
    auto db = TRY(state->db.lock());
    channel = TRY(load_channel_by_type(*db, "salesmartly"));
    zh = i18n::ui_language_is_zh(*db);
  }
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  // Comes before read_message, so a call with a wrong secret fails without its body being parsed.
  TRY(check_secret(credentials, path_secret, zh));
  auto read = read_message(body);
  if (!read.ok()) return fail(pick(zh, "SaleSmartly callback body is not valid JSON.", "SaleSmartly 回调内容不是有效 JSON"));
  SalesmartlyMessage message = read.take_value();

  auto element = pick_message(message);
  // A message from a list has precedence, and the top-level "message" is used when there is no
  // list or its chosen element has no content. With {"message":"old","messages":[{"text":"new"}]}
  // the content is "new".
  std::string content = element ? message_content(*element) : std::string();
  if (content.empty()) content = text::trim(message.message);
  const std::string type_text = value_text(message.message_type);
  // Takes the place of empty content with a notice naming the type, so a callback without text is
  // still taken in.
  const std::string text_for_pipeline = message_text(content, type_text, zh);
  // May be empty when neither the callback nor the element carries an id; the input then goes on
  // without one.
  auto id = message_id(message, element);
  auto name = sender_name(message);

  logs::info("channels", "salesmartly inbound: project_id=" + value_text(message.project_id) +
                             " chat_user_id=" + message.chat_user_id + " sender_name=" + name.value_or("") +
                             " external_message_id=" + id.value_or("") + " message_type=" + type_text +
                             " robot_id=" + value_text(message.robot_id) + " channel=" + value_text(message.channel) +
                             " channel_id=" + value_text(message.channel_id) + " module=" + message.module +
                             " content_chars=" + std::to_string(text::char_count(text_for_pipeline)) +
                             " extra_keys=" + extra_keys(message));

  ChannelMessageInput input;
  input.channelId = channel.id;
  // The visitor's id serves as both conversation and sender, so all callbacks of one visitor
  // belong to one conversation.
  input.externalConversationId = message.chat_user_id;
  input.conversationType = "private";
  input.externalMessageId = id;
  input.senderId = message.chat_user_id;
  // Falls back to the visitor's id, so the sender has a name to show even when the callback gives
  // none.
  input.senderName = name.value_or(message.chat_user_id);
  input.content = text_for_pipeline;
  input.mentioned = true;
  json success = json::object();
  success["code"] = 0;
  success["msg"] = "success";
  // The delivery target is built from the callback here because a later reply has only the target
  // to work from: send_to_target rebuilds the message from it.
  return take_in_callback(app, *state, std::move(input), pick(zh, "Channel reply failed", "频道回复失败"),
                          runtime::Delivery{"salesmartly", reply_target(message)}, "salesmartly", std::move(success));
}

// The JSON fields keep the type they arrived with, so a numeric project_id stays a number. The
// text, the message type and the extra keys are left out, as send_reply does not use them. A
// routing field added here must also be read in message_from_target.
json reply_target(const SalesmartlyMessage& message) {
  return json{{"project_id", message.project_id}, {"chat_user_id", message.chat_user_id},
              {"robot_id", message.robot_id},     {"robot_name", message.robot_name},
              {"channel", message.channel},       {"channel_id", message.channel_id},
              {"module", message.module}};
}

SalesmartlyMessage message_from_target(const json& target) {
  auto member = [&](const char* key) {
    // A missing member becomes null instead of an error. value_text later turns it into "", and
    // check_complete rejects the reply before anything is posted.
    auto it = target.find(key);
    return it == target.end() ? json() : *it;
  };
  // `message`, `message_type` and `extra` stay at their defaults, so the result is fit for sending
  // a reply but not for pick_message or message_text.
  SalesmartlyMessage message;
  message.project_id = member("project_id");
  message.chat_user_id = runtime::target_text(target, "chat_user_id");
  message.robot_id = member("robot_id");
  message.robot_name = runtime::target_text(target, "robot_name");
  message.channel = member("channel");
  message.channel_id = member("channel_id");
  message.module = runtime::target_text(target, "module");
  return message;
}

Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch) {
  // The credentials are parsed from the channel passed in now, not taken from the target, so the
  // target holds no access token.
  return reply(state, channel, message_from_target(target), text, zh, watch);
}

}  // namespace channels::salesmartly
