// SaleSmartly reply sending.
#include "channels/salesmartly_reply.h"

#include <algorithm>

#include "channels/config_item.h"
#include "channels/peer_time_limits.h"
#include "channels/platform_endpoints.h"
#include "channels/send_failure.h"
#include "platform/json_reader.h"
#include "logs/log.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace channels::salesmartly {
namespace {

std::string pick(bool zh, std::string_view en, std::string_view cn) { return std::string(zh ? cn : en); }

// Makes a missing value visible in the error text, where an empty string would read as a gap.
std::string shown(const std::string& value) {
  std::string trimmed = text::trim(value);
  return trimmed.empty() ? "<empty>" : trimmed;
}

std::string preview(std::string_view value, size_t n) {
  // The limit counts characters, not bytes, and the three dots come on top of it: a longer text
  // cut at 1000 shows 1003 characters.
  if (text::char_count(value) <= n) return std::string(value);
  return text::take_chars(value, n) + "...";
}

struct Routing {
  std::string project_id, robot_id, channel, channel_id;
};

Status check_complete(const SalesmartlyMessage& m, const Routing& r, bool zh) {
  // The Routing values were already trimmed by value_text, so empty() is enough for them. The
  // message's own strings are as received and may hold only spaces, hence is_blank.
  const bool complete = !r.project_id.empty() && !text::is_blank(m.chat_user_id) && !r.robot_id.empty() &&
                        !text::is_blank(m.robot_name) && !r.channel.empty() && !r.channel_id.empty() &&
                        !text::is_blank(m.module);
  if (complete) return {};
  // Every routing value is spelled out except the robot name, which is reported only as present or
  // not.
  const std::string values = "project_id=" + shown(r.project_id) + ", chat_user_id=" + shown(m.chat_user_id) +
                             ", robot_id=" + shown(r.robot_id) +
                             ", robot_name_present=" + (text::is_blank(m.robot_name) ? "false" : "true") +
                             ", channel=" + shown(r.channel) + ", channel_id=" + shown(r.channel_id) +
                             ", module=" + shown(m.module) + ". ";
  if (zh)
    return fail("SaleSmartly 回复参数不完整：" + values + "当前回调 module=" + shown(m.module) +
                " 且 channel/channel_id 为空时，SaleSmartly 主动发送接口会返回 Invalid request "
                "parameters；请使用真实渠道会话联调，或确认 SaleSmartly 预览模式是否提供可用于主动回复的 "
                "channel/channel_id。");
  return fail("SaleSmartly reply parameters are incomplete: " + values + "When the callback module=" +
              shown(m.module) +
              " and channel/channel_id are empty, the SaleSmartly proactive send API may return Invalid request "
              "parameters. Test with a real channel conversation, or confirm whether SaleSmartly preview mode "
              "provides channel/channel_id for proactive replies.");
}

// The `res` member of an object answer, or the single element of an array
// answer; a repeated top-level "res" or a longer array is unreadable.
Result<json> read_res(std::string_view body) {
  jsonx::ReadDocument document = TRY(jsonx::read_document(body));
  const json& value = document.value;
  // The parsed value shows a single "res" even when the body had several, so the repeat can be
  // seen only in the reader's list.
  const bool res_repeated = std::any_of(document.repeated.begin(), document.repeated.end(),
                                        [](const jsonx::RepeatedKey& r) { return r.depth == 1 && r.key == "res"; });
  if (value.is_object()) {
    if (res_repeated) return fail("duplicate field `res`");
    auto it = value.find("res");
    // A missing "res" gives a JSON null, which judge_response accepts as success. The member is
    // copied because `value` refers into the local document.
    return it == value.end() ? json() : *it;
  }
  if (value.is_array()) {
    if (value.size() > 1) return fail("trailing elements in the response array");
    // An empty array also gives null, and ["ok"] gives "ok". The element is taken as it is, with
    // no "res" looked up inside it.
    return value.empty() ? json() : value[0];
  }
  return jsonx::invalid_type(value, "struct SalesmartlySendResponse");
}

bool reports_failure(const std::string& res) {
  // Lower-casing makes "Invalid request" match "invalid". It covers ASCII only, so the Chinese
  // words below are searched in the unchanged text.
  const std::string lower = text::ascii_lower(res);
  for (const char* word : {"invalid", "error", "fail"})
    if (lower.find(word) != std::string::npos) return true;
  for (const char* word : {"失败", "错误", "无效"})
    if (res.find(word) != std::string::npos) return true;
  return false;
}

std::string object_message(const json& res) {
  for (const char* key : {"msg", "message"}) {
    auto it = res.find(key);
    // The first key present decides: a "msg" that is not a string gives an empty text even when
    // "message" holds one.
    if (it != res.end()) return it->is_string() ? it->get<std::string>() : std::string();
  }
  return {};
}

}  // namespace

Status judge_response(std::string_view body, bool zh, SendWatch* watch) {
  FailureNote note(watch);
  // The status was a success: an answer we cannot read may follow a sent
  // message.
  note.set(SendFailure::Unknown);
  auto res = read_res(body);
  if (!res.ok())
    return fail(pick(zh, "SaleSmartly reply response is not valid JSON: ", "SaleSmartly 回复响应不是有效 JSON：") +
                res.error());
  const std::string failed = pick(zh, "SaleSmartly reply failed: ", "SaleSmartly 回复失败：");
  if (res->is_string()) {
    const std::string& value = res->get_ref<const std::string&>();
    logs::info("channels", "salesmartly reply res: " + preview(value, 1000));
    std::string trimmed = text::trim(value);
    // The answer has been read, so a failure from here on is the endpoint's own verdict and no
    // longer Unknown. The value is set before the verdict is known, since it means nothing after a
    // success.
    note.set(SendFailure::Refused);
    if (!trimmed.empty() && reports_failure(trimmed)) return fail(failed + trimmed);
    return {};
  }
  // Null, numbers, booleans and arrays carry no failure report this code knows, so they count as
  // accepted.
  if (!res->is_object()) return {};
  for (const char* key : {"code", "errcode", "status"}) {
    auto it = res->find(key);
    if (it == res->end()) continue;
    auto code = jsonx::as_int64(*it);
    // A value that gives no integer, 0 and 200 do not settle the matter; the next key is looked
    // at. {"code":0,"errcode":40001,"msg":"bad"} therefore fails with "40001 bad".
    if (!code || *code == 0 || *code == 200) continue;
    // A code shaped like an HTTP status is read as one; any other is the
    // endpoint's own refusal.
    note.set(*code >= 400 && *code <= 599 ? after_status(static_cast<int>(*code)) : SendFailure::Refused);
    // The trim removes the space left after the code when the answer has no message.
    return fail(failed + text::trim(std::to_string(*code) + " " + object_message(*res)));
  }
  return {};
}

Status send_reply(const http::Client& client, const json& credentials, const SalesmartlyMessage& message,
                  std::string_view text_to_send, bool zh, SendWatch* watch) {
  FailureNote note(watch);
  // Until the hook below runs, each early return is a failure that happened before any post, so
  // trying again with the same input would fail the same way.
  note.set(SendFailure::Refused);
  std::string token = TRY(config_item(credentials, "accessToken", zh));
  // Filled by position, so the order must follow the members of Routing. Swapping two would
  // compile and send the reply with the wrong fields.
  Routing r{value_text(message.project_id), value_text(message.robot_id), value_text(message.channel),
            value_text(message.channel_id)};
  TRY(check_complete(message, r, zh));
  // The reply text appears only as a character count, but the routing values are logged in full.
  logs::info("channels", "salesmartly reply send: project_id=" + r.project_id + " chat_user_id=" +
                             message.chat_user_id + " robot_id=" + r.robot_id + " channel=" + r.channel +
                             " channel_id=" + r.channel_id + " module=" + message.module +
                             " message_type=1 message_chars=" + std::to_string(text::char_count(text_to_send)));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = endpoints::salesmartly_api_base() + "/custom-robot/webhook";
  request.bearer(token);
  apply_time_limit(request, peer_time_limit(kSalesmartlyRequestTimeLimit));
  // The type is fixed to "1" whatever type the callback had, because the reply is plain text. The
  // other fields except the text repeat the callback's routing.
  const std::pair<const char*, std::string> fields[] = {
      {"project_id", r.project_id}, {"chat_user_id", message.chat_user_id}, {"message", std::string(text_to_send)},
      {"message_type", "1"},        {"robot_id", r.robot_id},               {"robot_name", message.robot_name},
      {"channel", r.channel},       {"channel_id", r.channel_id},           {"module", message.module}};
  for (const auto& [name, value] : fields) request.multipart.push_back(http::MultipartPart{name, value, "", {}, {}});
  // This has to stay directly before the send. After it the caller may record that the message
  // could be out, so a check added below it would fail after that record. When the hook itself
  // fails, the note changes from Refused to NotTaken and nothing is posted.
  TRY(note.leaving());
  http::TransferInfo info;
  auto sent = client.send(request, &info);
  if (!sent.ok()) {
    // Replaces the earlier Refused, which no longer holds once a send was attempted; a time-out,
    // for one, leaves the outcome open.
    note.set(after_no_response(info));
    return sent.take_error();
  }
  const http::Response& response = *sent;
  // The body is made valid UTF-8 before preview counts and cuts its characters.
  logs::info("channels", "salesmartly reply response: HTTP " + http::status_text(response.status) +
                             " body=" + preview(text::to_valid_utf8(response.body), 1000));
  if (!response.is_success()) {
    note.set(after_status(response.status));
    return fail(pick(zh, "SaleSmartly reply API returned HTTP ", "SaleSmartly 回复接口返回 HTTP ") +
                http::status_text(response.status));
  }
  // judge_response writes to the same watch and starts again from Unknown, so nothing noted above
  // survives into its verdict.
  return judge_response(response.body, zh, watch);
}

}  // namespace channels::salesmartly
