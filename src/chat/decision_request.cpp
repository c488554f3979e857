// The tool-decision exchange with the provider.
#include "chat/decision_request.h"

#include <cmath>

#include "i18n/catalogue.h"
#include "logs/log.h"
#include "models/provider_failure.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace chat::tools::call {

json build_decision_body(const ModelSettings& settings, const json& messages, const json& tools) {
  json body = json::object();
  body["model"] = settings.model;
  body["messages"] = messages;
  body["temperature"] = std::isfinite(settings.temperature) ? json(settings.temperature) : json(nullptr);
  body["stream"] = false;
  body["tools"] = tools;
  body["tool_choice"] = "auto";
  return body;
}

Result<ToolDecision> request_tool_decision(const DecisionCall& call, const ModelSettings& settings,
                                           const json& messages, const json& tools) {
  const std::string url = http::endpoint_url(settings.baseUrl, "/chat/completions");
  logs::info("chat", "tool_decision: POST " + url + " model=" + settings.model +
                         " tools=" + std::to_string(tools.size()));
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = url;
  request.json_body(build_decision_body(settings, messages, tools));
  request.bearer(text::trim(settings.apiKey));
  request.connect_timeout = call.timeouts.connect;
  request.idle_timeout = call.timeouts.idle;
  if (call.token) {
    request.cancelled = [token = call.token] { return token->is_cancelled(); };
  } else {
    request.cancelled = [id = call.request_id] { return stream::check_cancelled(id).value_or(false); };
  }

  http::TransferInfo info;
  auto response = call.client.send(request, &info);
  if (!response.ok()) {
    if (info.failure == http::FailureKind::Cancelled) {
      return ToolDecision{std::string(i18n::lookup(call.is_zh, "chat.cancelled")), std::nullopt, {}, true};
    }
    Error client_error = response.take_error();
    logs::error("chat", "tool_decision: send failed: " + client_error.text);
    return provider_failure(call.is_zh, info, std::move(client_error), call.timeouts, settings.baseUrl);
  }
  if (!response->is_success()) {
    return fail("HTTP " + http::status_text(response->status) + ": " + text::to_valid_utf8(response->body));
  }
  auto choices = read_decision_choices(response->body);
  if (!choices.ok()) {
    logs::error("chat", "tool_decision: parse failed: " + choices.error());
    return choices.take_error();
  }
  if (choices->empty()) return fail(std::string(i18n::lookup(call.is_zh, "chat.noChoices")));
  return std::move(choices->front());
}

}  // namespace chat::tools::call
