// The capability probe: after a successful connection test, finds out what
// an OpenAI-compatible endpoint accepts for the configured model: the
// context window from the model list (or a hint in the name) and five tiny
// chat requests (tools, image input, JSON mode, streaming, reasoning
// effort) judged by their HTTP status alone.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "models/model_settings.h"
#include "models/provider_capabilities.h"
#include "platform/json.h"

namespace http {
class Client;
}

namespace settings::capabilities {

inline constexpr std::chrono::milliseconds kModelListTimeout{15000};
inline constexpr std::chrono::milliseconds kChatProbeTimeout{20000};

/// Time-outs of one probe; tests shorten them.
struct ProbeTimeouts {
  std::chrono::milliseconds model_list = kModelListTimeout;
  std::chrono::milliseconds chat_probe = kChatProbeTimeout;
};

/// The context window named by one model-list entry: the first of twelve
/// known keys (then the same keys inside "metadata") whose value is a JSON
/// integer or a text of an optionally signed decimal integer.
std::optional<int64_t> context_window_from_metadata(const json& entry);

/// The context window hinted by the model name ("128k", "64k", "32k", "16k",
/// "8k", tested in that order after lower-casing).
std::optional<int64_t> context_window_from_name(std::string_view model);

/// True when the model name marks a reasoning model whatever the reasoning
/// probe answers.
bool reasoning_by_name(std::string_view model);

/// One chat probe: POST `body` to the chat endpoint and judge the status:
/// "supported" for 2xx, "unsupported" for any other status, "unknown" when
/// no response came. The body of the answer is never read. The body is sent
/// with its keys sorted.
std::string post_probe_request(const http::Client& client, const ModelSettings& settings, const sorted_json& body,
                               std::chrono::milliseconds timeout = kChatProbeTimeout);

/// Runs the model-list lookup and the five chat probes one after another
/// and returns the detected record. Never fails: each unanswered request
/// only lowers its own value. Uses baseUrl (trimmed, trailing "/" removed),
/// apiKey and model (trimmed) of `settings`; `is_zh` picks the probe texts.
ModelProviderCapabilities probe_capabilities(const http::Client& client, const ModelSettings& settings, bool is_zh,
                                             const ProbeTimeouts& timeouts = {});

}  // namespace settings::capabilities
