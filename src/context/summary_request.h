// The model request of a compression run: the transcript of the pending
// messages, the prompts in the interface language, the non-streamed POST and
// the reading of its answer.
#pragma once

#include <string>
#include <vector>

#include "models/model_settings.h"
#include "models/provider_timeouts.h"
#include "platform/json.h"
#include "platform/result.h"
#include "sessions/message_record.h"

namespace http {
class Client;
}

namespace context::compression {

inline constexpr double kSummaryTemperature = 0.2;
inline constexpr int kSummaryMaxTokens = 1800;

/// "User: ..." / "Assistant: ..." entries (labels in the interface language,
/// any role but "user" labelled as the assistant), joined by a blank line.
std::string build_transcript(bool is_zh, const std::vector<history::ChatMessage>& pending);

/// The system prompt of the snapshot format.
std::string system_prompt(bool is_zh);

/// The user message: the prior summary (or the "none" text when it is blank)
/// and the transcript in the template of the language.
std::string user_prompt(bool is_zh, const std::string& prior_summary, const std::string& transcript);

/// The request body: model as stored, the two messages, temperature 0.2 and
/// max_tokens 1800, no "stream".
json build_summary_body(const ModelSettings& settings, bool is_zh, const std::string& prior_summary,
                        const std::string& transcript);

/// The first choice's content, trimmed; empty when there is none. Fails with
/// the reader's text when the body is not JSON or not the expected shape.
Result<std::string> read_summary_content(std::string_view body);

/// Sends the request and answers the trimmed summary text (possibly empty).
/// Fails with the client's text (or the silence text), "HTTP <status>:
/// <body>" for a status outside 200..299, or the reader's text.
Result<std::string> request_summary(const http::Client& client, const ModelSettings& settings, const json& body,
                                    bool is_zh, const chat::ProviderTimeouts& timeouts);

}  // namespace context::compression
