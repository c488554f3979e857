// Sending one reply through its adapter.
#include "channels/reply_delivery.h"

#include "app/app_state.h"
#include "channels/channel_record.h"
#include "channels/feishu_callback.h"
#include "channels/salesmartly_webhook.h"
#include "channels/send_failure.h"
#include "channels/wechat_work_callback.h"
#include "i18n/language.h"
#include "platform/sqlite.h"

namespace channels::runtime {

std::string target_text(const json& target, const char* key) {
  auto it = target.find(key);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string apology_text(bool zh) {
  return zh ? "暂时无法回复，请稍后再试。" : "Temporarily unable to reply. Please try again later.";
}

bool drops_repeats(const Delivery& delivery) { return delivery.kind == "feishu"; }

std::string_view adapter_label(const Delivery& delivery) {
  if (delivery.kind == "wechat_work") return "wechat work";
  return delivery.kind;
}

Status send_reply_or_apology(AppState& state, const Delivery& delivery, const std::string& channel_id,
                             const std::optional<std::string>& reply, SendWatch* watch) {
  if (delivery.kind == "caller") return {};
  FailureNote note(watch);
  // Read now, not when the message came: a reply sent after a restart or a
  // failed try goes with the channel's credentials and language of today.
  Channel channel;
  bool zh = false;
  {
    // Nothing has left yet: a database that cannot answer now may later.
    note.set(SendFailure::NotTaken);
    auto db = TRY(state.db.lock());
    auto loaded = load_channel_by_id(*db, channel_id);
    if (!loaded.ok()) {
      // A deleted channel sends nothing, now or later.
      auto exists = db->query_int("SELECT COUNT(*) FROM channels WHERE id = ?1", channel_id);
      if (exists.ok() && *exists == 0) note.set(SendFailure::Refused);
      return loaded.take_error();
    }
    channel = loaded.take_value();
    zh = i18n::ui_language_is_zh(*db);
  }
  const std::string text = reply ? *reply : apology_text(zh);
  if (delivery.kind == "feishu") return feishu::send_to_target(state, channel, zh, delivery.target, text, watch);
  if (delivery.kind == "wechat_work")
    return wechat_work::send_to_target(state, channel, zh, delivery.target, text, watch);
  if (delivery.kind == "salesmartly")
    return salesmartly::send_to_target(state, channel, zh, delivery.target, text, watch);
  note.set(SendFailure::Refused);
  return fail("no adapter sends a delivery of kind " + delivery.kind);
}

}  // namespace channels::runtime
