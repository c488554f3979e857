// One tool-decision exchange: a non-streamed chat completion that offers the
// routed tools, raced against the request's cancellation. A cancellation is
// not a failure: it reads as a reply whose text is the cancellation text and
// which calls no tool, so the loop ends with it.
#pragma once

#include <string>

#include "app/generation_registry.h"
#include "chat/tool_decision.h"
#include "models/model_settings.h"
#include "models/provider_timeouts.h"
#include "platform/json.h"
#include "platform/result.h"

namespace http {
class Client;
}

namespace chat::tools::call {

struct DecisionCall {
  const http::Client& client;
  std::string request_id;
  CancellationHandle token;  // when null, the registry is asked by request id
  bool is_zh = false;
  ProviderTimeouts timeouts = completion_timeouts();
};

/// The body: model, messages, temperature (null when not finite), stream
/// false, tools and tool_choice "auto".
json build_decision_body(const ModelSettings& settings, const json& messages, const json& tools);

/// Sends one decision request and decodes the answer. Fails with the HTTP
/// client's text (or the provider-silence text), "HTTP <status>: <body>" for
/// a status outside 200..299, the JSON reader's text for a body that does
/// not decode (logged), or "chat.noChoices".
Result<ToolDecision> request_tool_decision(const DecisionCall& call, const ModelSettings& settings,
                                           const json& messages, const json& tools);

}  // namespace chat::tools::call
