// The personal-WeChat worker's message and delivery routes.
#include "channels/wechat_personal_webhooks.h"

#include <future>

#include "app/app_state.h"
#include "channels/channel_record.h"
#include "channels/message_events.h"
#include "channels/pipeline.h"
#include "channels/turn_queue.h"
#include "i18n/language.h"
#include "logs/log.h"
#include "platform/text.h"

namespace channels::wechat_personal {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

// Strict member readers: `ok` turns false at the first value of a wrong type.
struct Reader {
  const json& object;
  bool ok = true;

  const json* find(const char* key) const {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
  }
  // A string that may be missing (then `fallback`) but never null.
  std::string text(const char* key, bool required = false) {
    const json* v = find(key);
    if (!v) {
      if (required) ok = false;
      return {};
    }
    if (!v->is_string()) ok = false;
    return v->is_string() ? v->get<std::string>() : std::string();
  }
  // A string, null or missing.
  std::optional<std::string> nullable(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return v->get<std::string>();
  }
};

std::optional<ChannelAttachmentInput> read_attachment(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Reader r{value};
  ChannelAttachmentInput a;
  a.kind = r.text("kind");
  a.fileName = r.text("fileName");
  a.mimeType = r.text("mimeType");
  a.url = r.text("url");
  a.dataBase64 = r.text("dataBase64");
  a.encryptedQueryParam = r.nullable("encryptedQueryParam").value_or("");
  a.aesKey = r.nullable("aesKey").value_or("");
  a.fileId = r.nullable("fileId").value_or("");
  a.text = r.nullable("text").value_or("");
  if (const json* size = r.find("sizeBytes"); size && !size->is_null()) {
    auto n = jsonx::as_uint64(*size);
    if (!n || *n > uint64_t(INT64_MAX)) return std::nullopt;
    a.sizeBytes = int64_t(*n);
  }
  if (!r.ok) return std::nullopt;
  return a;
}

json processed_answer(const ChannelProcessResult& result) {
  sorted_json answer = {{"code", 0},
                        {"inboundMessageId", result.inboundMessageId},
                        {"outboundMessageId", jsonx::or_null(result.outboundMessageId)},
                        {"reason", jsonx::or_null(result.reason)},
                        {"replyContent", result.replyContent},
                        {"sessionId", jsonx::or_null(result.sessionId)},
                        {"status", result.status}};
  return json(answer);
}

Result<bool> read_language(AppState& state) {
  auto db = TRY(state.db.lock());
  return i18n::ui_language_is_zh(*db);
}

}  // namespace

std::optional<WorkerMessage> read_worker_message(std::string_view body) {
  auto parsed = jsonx::parse_unique_keys(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Reader r{*parsed};
  WorkerMessage m;
  m.external_message_id = r.nullable("externalMessageId");
  m.external_conversation_id = r.text("externalConversationId", true);
  m.sender_id = r.text("senderId", true);
  m.sender_name = r.nullable("senderName");
  m.content = r.text("content", true);
  if (auto type = r.nullable("conversationType")) m.conversation_type = *type;
  if (const json* list = r.find("attachments"); list && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const json& item : *list) {
      auto attachment = read_attachment(item);
      if (!attachment) return std::nullopt;
      m.attachments.push_back(std::move(*attachment));
    }
  }
  if (!r.ok) return std::nullopt;
  return m;
}

std::string default_sender_name(std::string_view sender_id, bool zh) {
  const std::string base = zh ? "微信用户" : "WeChat user";
  const std::string id = text::trim(sender_id);
  if (id.empty()) return base;
  return base + " " + runtime::preview_text(id, 8);
}

namespace {

/// Reads and takes in one worker message; `respond` is called exactly once,
/// now or when the message's turn ends.
void take_in_worker_message(const app::AppHandle& app, std::string_view body, const channel_server::Respond& respond) {
  auto state = app.state();
  if (!state) return respond(fail("the application state is not ready"));
  auto zh = read_language(*state);
  if (!zh.ok()) return respond(channel_server::EntryAnswer::failed(500, zh.error()));
  auto message = read_worker_message(body);
  if (!message) return respond(fail(pick(*zh, "WeChat Personal message is not valid JSON.", "微信个人号消息不是有效 JSON")));
  if (text::trim(message->conversation_type) != "private") {
    json answer = json::object();
    answer["code"] = 0;
    answer["message"] = pick(*zh, "The WeChat Personal channel currently only supports private chats.",
                             "微信个人号频道当前仅支持私聊消息。");
    answer["status"] = "ignored";
    return respond(answer);
  }
  Channel channel;
  {
    auto db = state->db.lock();
    if (!db.ok()) return respond(channel_server::EntryAnswer::failed(500, db.error()));
    auto loaded = load_channel_by_type(**db, "wechat_personal");
    if (!loaded.ok()) return respond(fail(loaded.error()));
    channel = loaded.take_value();
  }
  ChannelMessageInput input;
  input.channelId = channel.id;
  input.externalMessageId = message->external_message_id;
  input.externalConversationId = message->external_conversation_id;
  input.senderId = message->sender_id;
  const std::string name = text::trim(message->sender_name.value_or(""));
  input.senderName = name.empty() ? default_sender_name(message->sender_id, *zh) : name;
  input.conversationType = "private";
  input.content = message->content;
  input.mentioned = true;
  input.attachments = std::move(message->attachments);
  runtime::OutcomeWaiter answer = [respond](const Result<ChannelProcessResult>& outcome) {
    if (!outcome.ok()) return respond(fail(outcome.error()));
    respond(processed_answer(*outcome));
  };
  auto intake = runtime::take_in(app, *state, std::move(input), pick(*zh, "WeChat Personal reply failed", "微信个人号回复失败"),
                                 runtime::Delivery{}, answer);
  using Kind = runtime::Intake::Kind;
  switch (intake.kind) {
    case Kind::Queued:
      return;  // `answer` responds when the turn ends
    case Kind::Settled:
      if (intake.duplicate) {
        if (runtime::await_turn(intake.inbound_id, answer)) return;
        if (auto stored = runtime::stored_outcome(*state, intake.inbound_id)) return answer(*stored);
      }
      return respond(processed_answer(*intake.result));
    case Kind::Refused:
      return respond(fail(intake.error));
    case Kind::Busy:
      return respond(channel_server::EntryAnswer::failed(503, intake.error));
    case Kind::NotStored:
      break;
  }
  respond(channel_server::EntryAnswer::failed(500, intake.error));
}

}  // namespace

void start_worker_message(const app::AppHandle& app, std::string body, channel_server::Respond respond) {
  // Reading the files a message carries may take a while: not on the router.
  runtime::TurnQueue::shared().run_unordered(
      [app, body = std::move(body), respond = std::move(respond)] { take_in_worker_message(app, body, respond); });
}

channel_server::EntryAnswer handle_worker_message(const app::AppHandle& app, std::string_view body) {
  auto promise = std::make_shared<std::promise<channel_server::EntryAnswer>>();
  auto answer = promise->get_future();
  take_in_worker_message(app, body, [promise](channel_server::EntryAnswer a) { promise->set_value(std::move(a)); });
  return answer.get();
}

Result<json> handle_delivery_update(const app::AppHandle& app, std::string_view body) {
  auto state = app.state();
  if (!state) return fail("the application state is not ready");
  const bool zh = TRY(read_language(*state));
  const std::string unreadable = pick(zh, "WeChat Personal delivery status is not valid JSON.", "微信个人号投递状态不是有效 JSON");
  auto parsed = jsonx::parse_unique_keys(body);
  if (!parsed.ok() || !parsed->is_object()) return fail(unreadable);
  Reader r{*parsed};
  const std::string outbound_id = r.text("outboundMessageId", true);
  const std::string status = r.text("status", true);
  const std::optional<std::string> error = r.nullable("error");
  if (!r.ok) return fail(unreadable);
  json answer = json::object();
  answer["code"] = 0;
  if (text::trim(status) != "error") {
    answer["status"] = "ignored";
    return answer;
  }
  std::string failure = text::trim(error.value_or(""));
  if (failure.empty()) failure = pick(zh, "WeChat Personal message delivery failed", "微信个人号消息投递失败");
  TRY(runtime::update_message_status(app, outbound_id, failure));
  logs::warn("wechat_personal", "reply delivery failed: outbound_message_id=" + outbound_id +
                                    " error=" + runtime::preview_text(failure, 160));
  answer["status"] = "updated";
  return answer;
}

}  // namespace channels::wechat_personal
