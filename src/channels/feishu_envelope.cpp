// Reading, decrypting and judging Feishu event callbacks.
#include "channels/feishu_envelope.h"

#include "channels/adapter_crypto.h"
#include "channels/config_item.h"
#include "platform/text.h"

namespace channels::feishu {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

// Each reader throws nothing: a wrong shape is reported through `ok`.
struct Reader {
  bool ok = true;

  std::optional<std::string> str(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  const json* object(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!it->is_object()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }

  Sender sender(const json& v) {
    Sender s;
    if (const json* ids = object(v, "sender_id"))
      s.sender_id = SenderId{str(*ids, "open_id"), str(*ids, "user_id"), str(*ids, "union_id")};
    s.name = str(v, "name");
    s.en_name = str(v, "en_name");
    s.nickname = str(v, "nickname");
    s.display_name = str(v, "display_name");
    return s;
  }

  Message message(const json& v) {
    Message m;
    m.message_id = str(v, "message_id");
    m.chat_id = str(v, "chat_id");
    m.chat_type = str(v, "chat_type");
    m.message_type = str(v, "message_type");
    m.content = str(v, "content");
    auto it = v.find("mentions");
    if (it != v.end()) {
      if (!it->is_array()) ok = false;
      else m.mention_count = it->size();
    }
    return m;
  }

  Envelope envelope(const json& v) {
    Envelope e;
    e.challenge = str(v, "challenge");
    e.token = str(v, "token");
    e.encrypt = str(v, "encrypt");
    if (const json* h = object(v, "header")) e.header = Header{str(*h, "event_id"), str(*h, "event_type"), str(*h, "token")};
    if (const json* ev = object(v, "event")) {
      Event event;
      if (const json* s = object(*ev, "sender")) event.sender = sender(*s);
      if (const json* m = object(*ev, "message")) event.message = message(*m);
      e.event = std::move(event);
    }
    return e;
  }
};

std::optional<Envelope> parse_envelope(std::string_view text) {
  auto parsed = jsonx::parse_unique_keys(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  Reader reader;
  Envelope envelope = reader.envelope(*parsed);
  if (!reader.ok) return std::nullopt;
  return envelope;
}

bool has_text(const std::optional<std::string>& value) { return value && !text::is_blank(*value); }

Status check_token(const Envelope& envelope, const json& credentials, bool zh) {
  const std::string configured = optional_item(credentials, "verificationToken");
  if (configured.empty())
    return fail(pick(zh, "Configure the Feishu Verification Token first.", "请先配置飞书 Verification Token"));
  std::optional<std::string> received = envelope.token;
  if (!received && envelope.header) received = envelope.header->token;
  if (!received || !crypto::constant_time_equals(text::trim(*received), configured))
    return fail(pick(zh, "Feishu Verification Token validation failed.", "飞书 Verification Token 校验失败"));
  return {};
}

json code_answer(std::string_view msg) {
  json answer = json::object();
  answer["code"] = 0;
  answer["msg"] = msg;
  return answer;
}

}  // namespace

Result<Envelope> decrypt_envelope(std::string_view encrypt, const json& credentials, bool zh) {
  std::string key_text = TRY(config_item(credentials, "encryptKey", zh));
  auto decoded = crypto::base64_decode(text::trim(encrypt));
  if (!decoded) return fail(pick(zh, "Feishu encrypted event is not valid Base64.", "飞书加密事件不是有效 Base64"));
  if (decoded->size() <= 16) return fail(pick(zh, "Feishu encrypted event is too short.", "飞书加密事件内容过短"));
  const std::string key = crypto::sha256(key_text);
  auto raw = crypto::aes256_cbc_decrypt_raw(key, std::string_view(*decoded).substr(0, 16),
                                            std::string_view(*decoded).substr(16));
  std::optional<std::string> plain = raw ? crypto::strip_pkcs7(*raw, 16) : std::nullopt;
  if (!plain)
    return fail(pick(zh, "Failed to decrypt Feishu event. Check the Encrypt Key.", "飞书加密事件解密失败，请检查 Encrypt Key"));
  if (!text::is_valid_utf8(*plain))
    return fail(pick(zh, "Decrypted Feishu event is not UTF-8 text.", "飞书加密事件解密后不是 UTF-8 文本"));
  auto envelope = parse_envelope(*plain);
  if (!envelope) return fail(pick(zh, "Decrypted Feishu event is not valid JSON.", "飞书加密事件解密后不是有效 JSON"));
  return std::move(*envelope);
}

SenderIdentity pick_sender_id(const std::optional<Sender>& sender) {
  if (sender && sender->sender_id) {
    const SenderId& ids = *sender->sender_id;
    if (has_text(ids.open_id)) return {text::trim(*ids.open_id), "open_id"};
    if (has_text(ids.user_id)) return {text::trim(*ids.user_id), "user_id"};
    if (has_text(ids.union_id)) return {text::trim(*ids.union_id), "union_id"};
  }
  return {"feishu_user", "open_id"};
}

Result<std::string> parse_text_content(const std::optional<std::string>& content, bool zh) {
  auto parsed = jsonx::parse_unique_keys(content.value_or(""));
  const bool readable = parsed.ok() && parsed->is_object() &&
                        (!parsed->contains("text") || (*parsed)["text"].is_string() || (*parsed)["text"].is_null());
  if (!readable) return fail(pick(zh, "Feishu text message content is invalid.", "飞书文本消息内容格式无效"));
  std::string message = text::trim(jsonx::get_string(*parsed, "text").value_or(""));
  if (message.empty()) return fail(pick(zh, "Feishu text message is empty.", "飞书文本消息为空"));
  return message;
}

Result<CallbackDecision> decide_callback(std::string_view body, const json& credentials, bool zh) {
  auto received = parse_envelope(body);
  if (!received) return fail(pick(zh, "Feishu callback body is not valid JSON.", "飞书回调内容不是有效 JSON"));
  Envelope envelope = std::move(*received);
  if (has_text(envelope.encrypt)) envelope = TRY(decrypt_envelope(*envelope.encrypt, credentials, zh));
  TRY(check_token(envelope, credentials, zh));
  if (envelope.challenge) {
    json answer = json::object();
    answer["challenge"] = *envelope.challenge;
    return CallbackDecision{answer};
  }
  if (!envelope.header) return fail(pick(zh, "Feishu event is missing header.", "飞书事件缺少 header"));
  if (envelope.header->event_type != "im.message.receive_v1") return CallbackDecision{code_answer("ignored")};
  if (!envelope.event) return fail(pick(zh, "Feishu message event is missing event.", "飞书消息事件缺少 event"));
  if (!envelope.event->message)
    return fail(pick(zh, "Feishu message event is missing message.", "飞书消息事件缺少 message"));
  const Message& message = *envelope.event->message;
  if (message.message_type != "text") return CallbackDecision{code_answer("unsupported message type")};
  AcceptedMessage accepted;
  accepted.content = TRY(parse_text_content(message.content, zh));
  std::optional<std::string> id = message.message_id ? message.message_id : envelope.header->event_id;
  if (!id) return fail(pick(zh, "Feishu message is missing message_id.", "飞书消息缺少 message_id"));
  if (!message.chat_id) return fail(pick(zh, "Feishu message is missing chat_id.", "飞书消息缺少 chat_id"));
  accepted.message_id = *id;
  accepted.chat_id = *message.chat_id;
  accepted.group = message.chat_type == "group";
  accepted.mentioned = !accepted.group || message.mention_count > 0;
  accepted.sender = envelope.event->sender;
  accepted.identity = pick_sender_id(accepted.sender);
  return CallbackDecision{std::move(accepted)};
}

}  // namespace channels::feishu
