// The streamed chat completion over the shared HTTP client: the request, the
// one retry without the usage option, the body fed to the line reader as it
// arrives, and the way each outcome finishes toward the page.
#include "chat/stream.h"

#include <cmath>

#include "app/app_state.h"
#include "chat/chat_delta.h"
#include "chat/delta_pump.h"
#include "chat/run_steps.h"
#include "i18n/catalogue.h"
#include "logs/log.h"
#include "models/provider_failure.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace chat::stream {

namespace {

constexpr const char* kArea = "chat";
constexpr const char* kRespondingPhase = "responding";
constexpr const char* kErrorPhase = "error";

/// Bytes of a refused answer's body kept for its error text; the rest is not
/// read. Error bodies are a few hundred bytes; one that never ends must not
/// be held whole.
constexpr size_t kMaxErrorBodyBytes = 64 * 1024;

/// What one exchange with the provider came to.
struct Attempt {
  int status = 0;          // 0 while no head arrived
  std::string error_body;  // the body of a status outside 200..299
  SseLineReader::Outcome outcome = SseLineReader::Outcome::NeedMore;
  std::optional<Error> stream_error;  // a line or payload the reader refused
  std::optional<Error> send_error;    // no response, or the body broke off, in the user's words
  std::string send_detail;            // the same as the HTTP client words it, for the log
  bool cancelled = false;             // abandoned through the token

  bool streamed() const { return status >= 200 && status <= 299; }
};

bool body_names_usage_option(std::string_view body) {
  return body.find("stream_options") != std::string_view::npos || body.find("include_usage") != std::string_view::npos;
}

std::function<bool()> cancellation_hook(const StreamCall& call) {
  if (call.token) return [token = call.token] { return token->is_cancelled(); };
  return [id = call.request_id] { return check_cancelled(id).value_or(false); };
}

void emit_piece(const StreamCall& call, std::string piece, std::optional<bool> speakable) {
  emit_delta(call.shell, call.request_id, call.session_id, std::move(piece), false, std::nullopt, speakable);
}

void emit_done(const StreamCall& call) {
  emit_delta(call.shell, call.request_id, call.session_id, "", true, std::nullopt, std::nullopt);
}

/// One POST: a 2xx body goes through the reader as it arrives, any other
/// body is kept whole for the error text. `head_log` starts the INFO line
/// that reports the status; `base_url` is the address a failure names.
Attempt exchange(const StreamCall& call, const std::string& url, std::string_view base_url, const std::string& api_key,
                 const sorted_json& body, SseLineReader& reader, std::string_view head_log) {
  Attempt attempt;
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = url;
  request.json_body(body);
  request.bearer(api_key);
  request.connect_timeout = call.timeouts.connect;
  request.idle_timeout = call.timeouts.idle;
  request.cancelled = cancellation_hook(call);
  request.on_head = [&](const http::ResponseHead& head) {
    attempt.status = head.status;
    logs::info(kArea, std::string(head_log) + http::status_text(head.status));
    return true;
  };
  request.on_chunk = [&](std::string_view bytes) {
    if (!attempt.streamed()) {
      attempt.error_body.append(bytes.substr(0, kMaxErrorBodyBytes - attempt.error_body.size()));
      return attempt.error_body.size() < kMaxErrorBodyBytes;
    }
    auto outcome = reader.feed(bytes);
    if (!outcome.ok()) {
      attempt.stream_error = outcome.take_error();
      return false;
    }
    attempt.outcome = outcome.value();
    return attempt.outcome == SseLineReader::Outcome::NeedMore;
  };

  http::TransferInfo info;
  auto response = call.client.send(request, &info);
  if (response.ok()) return attempt;
  attempt.cancelled = info.failure == http::FailureKind::Cancelled;
  if (attempt.cancelled) return attempt;
  Error client_error = response.take_error();
  attempt.send_detail = client_error.text;
  attempt.send_error = provider_failure(call.is_zh, info, std::move(client_error), call.timeouts, base_url);
  return attempt;
}

/// A status outside 200..299 whose body could be read in full.
bool refused(const Attempt& attempt) {
  return attempt.status != 0 && !attempt.streamed() && !attempt.cancelled && !attempt.send_error;
}

Error status_error(const Attempt& attempt) {
  return fail("HTTP " + http::status_text(attempt.status) + ": " + text::to_valid_utf8(attempt.error_body));
}

StreamAnswer finish_cancelled(const StreamCall& call, SseLineReader& reader, bool while_streaming) {
  StreamAnswer answer{reader.take_content(), std::nullopt, true};
  if (answer.content.empty()) {
    answer.content = std::string(i18n::lookup(call.is_zh, "chat.cancelled"));
    emit_piece(call, answer.content, false);
  }
  emit_done(call);
  if (while_streaming) answer.usage = reader.usage();
  return answer;
}

/// A body that ended before the provider said the answer was whole keeps its
/// text (a cut answer is still worth reading) but leaves a failed step beside
/// it, live and in the history, so the page never shows it as complete.
void note_cut_off(const StreamCall& call) {
  logs::warn(kArea, "stream: the body ended without [DONE] or a finish reason");
  commands::record_run_step(call.shell, call.state, call.request_id, call.session_id, kErrorPhase,
                            std::string(i18n::lookup(call.is_zh, "chat.replyIncomplete")), std::nullopt,
                            std::string(i18n::lookup(call.is_zh, "chat.replyIncompleteDetail")));
}

/// A stream read up to its limits (a provider that never ends) keeps what
/// came, marked incomplete the same way, with its own reason.
void note_capped(const StreamCall& call, const SseLineReader& reader) {
  logs::warn(kArea, "stream: stopped reading at " + std::to_string(reader.content().size()) + " bytes of reply");
  commands::record_run_step(call.shell, call.state, call.request_id, call.session_id, kErrorPhase,
                            std::string(i18n::lookup(call.is_zh, "chat.replyIncomplete")), std::nullopt,
                            reader.reply_full()
                                ? i18n::format_with_text(call.is_zh, "chat.replyTooLong", "size",
                                                         text::bound_text(reader.limits().reply_bytes))
                                : i18n::format_with_text(call.is_zh, "chat.streamTooLong", "size",
                                                         text::bound_text(reader.limits().stream_bytes)));
}

/// How an attempt that was not refused ends the call. `send_failed_log`
/// starts the ERROR line of a request that got no response at all.
Result<StreamAnswer> conclude(const StreamCall& call, SseLineReader& reader, DeltaPump& pump, Attempt& attempt,
                              std::string_view send_failed_log) {
  // Every piece reaches the page before the step or end that follows it.
  pump.finish();
  if (attempt.cancelled || attempt.outcome == SseLineReader::Outcome::Cancelled) {
    return finish_cancelled(call, reader, attempt.streamed());
  }
  if (attempt.status == 0) {
    Error error = attempt.send_error.value_or(fail("the provider sent no response"));
    logs::error(kArea, std::string(send_failed_log) + (attempt.send_detail.empty() ? error.text : attempt.send_detail));
    return error;
  }
  if (attempt.stream_error) return *attempt.stream_error;
  if (attempt.send_error) {
    logs::error(kArea, "stream: read failed: " + attempt.send_detail);
    return *attempt.send_error;
  }
  if (!attempt.streamed()) return status_error(attempt);
  if (attempt.outcome == SseLineReader::Outcome::Capped) {
    note_capped(call, reader);
  } else if (!reader.saw_end_marker()) {
    note_cut_off(call);
  }
  emit_done(call);
  return StreamAnswer{reader.take_content(), reader.usage(), false};
}

}  // namespace

sorted_json build_request_body(const ModelSettings& settings, const json& messages, bool with_stream_options) {
  sorted_json body = sorted_json::object();
  body["messages"] = jsonx::sorted(messages);
  body["model"] = settings.model;
  body["stream"] = true;
  if (with_stream_options) body["stream_options"] = {{"include_usage", true}};
  body["temperature"] = std::isfinite(settings.temperature) ? sorted_json(settings.temperature) : sorted_json(nullptr);
  return body;
}

Result<StreamAnswer> stream_chat_completion(const StreamCall& call, const ModelSettings& settings,
                                            const json& messages) {
  commands::record_run_step(call.shell, call.state, call.request_id, call.session_id, kRespondingPhase,
                            std::string(i18n::lookup(call.is_zh, "sessions.responding")), std::nullopt, std::nullopt);
  const std::string url = http::endpoint_url(settings.baseUrl, "/chat/completions");
  logs::info(kArea, "stream: POST " + url + " model=" + settings.model);
  const std::string api_key = text::trim(settings.apiKey);

  auto pump = DeltaPump::start(call.shell, call.request_id, call.session_id);
  SseLineReader reader(call.is_zh, {[&call] { return check_cancelled(call.request_id); },
                                    [&pump](const std::string& piece) { pump->push(piece); }});
  sorted_json body = build_request_body(settings, messages, true);
  Attempt first = exchange(call, url, settings.baseUrl, api_key, body, reader, "stream: HTTP ");
  if (!refused(first)) return conclude(call, reader, *pump, first, "stream: send failed: ");
  if (!body_names_usage_option(first.error_body)) {
    logs::error(kArea, "stream: error body: " + text::to_valid_utf8(first.error_body));
    return status_error(first);
  }

  logs::warn(kArea, "stream: usage option rejected; retrying without stream_options");
  body.erase("stream_options");
  Attempt retry = exchange(call, url, settings.baseUrl, api_key, body, reader, "stream retry: HTTP ");
  if (!refused(retry)) return conclude(call, reader, *pump, retry, "stream: retry send failed: ");
  logs::error(kArea, "stream retry: error body: " + text::to_valid_utf8(retry.error_body));
  return status_error(retry);
}

}  // namespace chat::stream
