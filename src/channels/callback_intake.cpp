// Taking in a platform callback's message.
#include "channels/callback_intake.h"

#include "channels/pipeline.h"
#include "channels/reply_outbox.h"
#include "logs/log.h"
#include "platform/text.h"

namespace channels {

channel_server::EntryAnswer take_in_callback(const app::AppHandle& app, AppState& state, ChannelMessageInput input,
                                             const std::string& failure_label, runtime::Delivery delivery,
                                             std::string_view adapter, json success) {
  const std::string channel_id = text::trim(input.channelId);
  const std::string conversation = text::trim(input.externalConversationId);
  auto intake = runtime::take_in(app, state, std::move(input), failure_label, delivery);
  using Kind = runtime::Intake::Kind;
  switch (intake.kind) {
    case Kind::Queued:
      return success;
    case Kind::Settled:
      logs::info("channels", std::string(adapter) + " message skipped: status=" + intake.result->status +
                                 ", reason=" + intake.result->reason.value_or(""));
      return success;
    case Kind::Refused:
      logs::warn("channels", std::string(adapter) + " message handling failed: " + intake.error);
      runtime::queue_refusal(app, channel_id, conversation, std::move(delivery), intake.error);
      return success;
    case Kind::Busy:
      return channel_server::EntryAnswer::failed(503, intake.error);
    case Kind::NotStored:
      break;
  }
  return channel_server::EntryAnswer::failed(500, intake.error);
}

}  // namespace channels
