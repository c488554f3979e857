// Feishu event callback and reply delivery.
#include "channels/feishu_callback.h"

#include "app/app_state.h"
#include "channels/callback_intake.h"
#include "channels/channel_config.h"
#include "channels/feishu_api.h"
#include "channels/feishu_contacts.h"
#include "channels/feishu_envelope.h"
#include "channels/message_events.h"
#include "channels/reply_delivery.h"
#include "channels/send_failure.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/text.h"

namespace channels::feishu {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

}  // namespace

Status send_to_target(AppState& state, const Channel& channel, bool zh, const json& target, const std::string& text,
                      SendWatch* watch) {
  const std::string message_id = runtime::target_text(target, "messageId");
  FailureNote note(watch);
  note.set(SendFailure::Refused);
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  return send_reply(*state.http_client, credentials, message_id, text, zh, reply_dedup_key(message_id), watch);
}

channel_server::EntryAnswer handle_event_callback(const app::AppHandle& app, std::string_view body) {
  auto state = app.state();
  if (!state) return fail("the application state is not ready");
  Channel channel;
  bool zh = false;
  {
    auto db = TRY(state->db.lock());
    channel = TRY(load_channel_by_type(*db, "feishu"));
    zh = i18n::ui_language_is_zh(*db);
  }
  json credentials = TRY(parse_channel_credentials(channel.config_json, zh));
  CallbackDecision decision = TRY(decide_callback(body, credentials, zh));
  if (auto* answer = std::get_if<json>(&decision)) return *answer;
  AcceptedMessage accepted = std::get<AcceptedMessage>(std::move(decision));

  ChannelMessageInput input;
  input.channelId = channel.id;
  input.externalConversationId = accepted.chat_id;
  input.conversationType = accepted.group ? "group" : "private";
  input.externalMessageId = accepted.message_id;
  input.senderId = accepted.identity.id;
  input.senderName = resolve_sender_name(*state, channel.id, credentials, accepted.sender, accepted.identity, zh);
  input.content = accepted.content;
  input.mentioned = accepted.mentioned;
  json success = json::object();
  success["code"] = 0;
  success["msg"] = "success";
  return take_in_callback(app, *state, std::move(input), pick(zh, "Channel reply failed", "频道回复失败"),
                          runtime::Delivery{"feishu", json{{"messageId", accepted.message_id}}}, "feishu",
                          std::move(success));
}

}  // namespace channels::feishu
