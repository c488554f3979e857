// Delivering turn outcomes through their adapters.
#include "channels/reply_delivery.h"

#include "app/app_state.h"
#include "channels/channel_record.h"
#include "channels/feishu_callback.h"
#include "channels/salesmartly_webhook.h"
#include "channels/turn_queue.h"
#include "channels/wechat_work_callback.h"
#include "i18n/language.h"
#include "logs/log.h"

namespace channels::runtime {

void deliver_outcome(const app::AppHandle& app, AppState& state, const Delivery& delivery,
                     const std::string& channel_id, const Result<ChannelProcessResult>& outcome) {
  if (delivery.kind == "caller") return;
  // Read now, not when the message came: a turn resumed after a restart
  // sends with the channel's credentials and language as they are today.
  Channel channel;
  bool zh = false;
  {
    auto db = state.db.lock();
    if (!db.ok()) {
      logs::warn("channels", "channel reply not sent: " + db.error());
      return;
    }
    auto loaded = load_channel_by_id(**db, channel_id);
    if (!loaded.ok()) {
      logs::warn("channels", "channel reply not sent: channel_id=" + channel_id + " error=" + loaded.error());
      return;
    }
    channel = loaded.take_value();
    zh = i18n::ui_language_is_zh(**db);
  }
  if (delivery.kind == "feishu") return feishu::deliver_outcome(app, state, channel, zh, delivery.target, outcome);
  if (delivery.kind == "wechat_work")
    return wechat_work::deliver_outcome(app, state, channel, zh, delivery.target, outcome);
  if (delivery.kind == "salesmartly")
    return salesmartly::deliver_outcome(app, state, channel, zh, delivery.target, outcome);
  logs::warn("channels", "channel reply not sent: unknown delivery " + delivery.kind);
}

std::string target_text(const json& target, const char* key) {
  auto it = target.find(key);
  return it != target.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void queue_refusal(const app::AppHandle& app, const std::string& channel_id, const std::string& conversation,
                   Delivery delivery, std::string error) {
  TurnQueue::shared().push(conversation_key(channel_id, conversation), channel_id,
                           [app, channel_id, delivery = std::move(delivery), error = std::move(error)] {
                             if (auto state = app.state()) {
                               deliver_outcome(app, *state, delivery, channel_id, fail(error));
                             }
                           });
}

}  // namespace channels::runtime
