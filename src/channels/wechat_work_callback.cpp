// WeCom URL check, message callback and reply delivery.
#include "channels/wechat_work_callback.h"

#include "app/app_state.h"
#include "channels/callback_intake.h"
#include "channels/channel_config.h"
#include "channels/message_events.h"
#include "channels/reply_delivery.h"
#include "channels/send_failure.h"
#include "channels/wechat_work_api.h"
#include "channels/wechat_work_crypto.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/text.h"

namespace channels::wechat_work {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

Status reply(AppState& state, const Channel& channel, const std::string& recipient, const std::string& text,
             bool zh, SendWatch* watch) {
  FailureNote note(watch);
  note.set(SendFailure::Refused);
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  return send_text_reply(*state.http_client, credentials, recipient, text, zh, watch);
}

}  // namespace

Result<std::string> verify_url(const json& credentials, std::string_view query, bool zh) {
  CallbackQuery q = TRY(read_callback_query(query, zh));
  if (!q.echostr) return fail(pick(zh, "WeCom URL verification is missing echostr.", "企业微信 URL 验证缺少 echostr"));
  TRY(verify_signature(credentials, q.msg_signature, q.timestamp, q.nonce, *q.echostr, zh));
  return decrypt_message(*q.echostr, credentials, zh);
}

channel_server::EntryAnswer handle_callback(const app::AppHandle& app, std::string_view query, std::string_view body) {
  auto state = app.state();
  if (!state) return fail("the application state is not ready");
  Channel channel;
  bool zh = false;
  {
    auto db = TRY(state->db.lock());
    channel = TRY(load_channel_by_type(*db, "wechat_work"));
    zh = i18n::ui_language_is_zh(*db);
  }
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  CallbackQuery q = TRY(read_callback_query(query, zh));
  auto encrypted = xml_element(body, "Encrypt");
  if (!encrypted) return fail(pick(zh, "WeCom callback is missing Encrypt.", "企业微信回调缺少 Encrypt"));
  TRY(verify_signature(credentials, q.msg_signature, q.timestamp, q.nonce, *encrypted, zh));
  std::string xml = TRY(decrypt_message(*encrypted, credentials, zh));
  Inbound inbound = TRY(parse_inbound_message(xml, zh));
  if (inbound.msg_type != "text") return json("success");

  ChannelMessageInput input;
  input.channelId = channel.id;
  input.externalConversationId = inbound.from_user_name;
  input.conversationType = "private";
  input.externalMessageId = inbound.msg_id;
  input.senderId = inbound.from_user_name;
  input.senderName = inbound.from_user_name;
  input.content = inbound.content;
  input.mentioned = true;
  return take_in_callback(app, *state, std::move(input), pick(zh, "Channel reply failed", "频道回复失败"),
                          runtime::Delivery{"wechat_work", json{{"toUser", inbound.from_user_name}}}, "wechat work",
                          json("success"));
}

Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch) {
  return reply(state, channel, runtime::target_text(target, "toUser"), text, zh, watch);
}

}  // namespace channels::wechat_work
