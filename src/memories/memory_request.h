// The model request that rewrites an agent's memory document from a
// session's recent conversation.
#pragma once

#include <optional>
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

namespace memories {

inline constexpr double kMemoryTemperature = 0.3;
inline constexpr int kMemoryMaxTokens = 2000;

/// "User: <content>" (or the assistant's label) for a dialogue message; none
/// for any other role.
std::optional<std::string> format_transcript_line(const history::ChatMessage& message, bool is_zh);

/// The lines of the messages in order, joined by a blank line.
std::string build_transcript(const std::vector<history::ChatMessage>& messages, bool is_zh);

/// The request body: model as stored, the system and user messages,
/// temperature 0.3 and max_tokens 2000, no "stream".
json build_memory_body(const ModelSettings& settings, const std::string& current_doc, const std::string& transcript,
                       bool is_zh);

/// The rewritten document, trimmed (possibly empty). Without any conversation
/// it answers the current document unchanged and asks nothing. Fails with the
/// client's text (or the silence text), "HTTP <status>: <body>", or the JSON
/// reader's text; each failure is logged at ERROR in the area "memory".
Result<std::string> update_doc(const http::Client& client, const ModelSettings& settings,
                               const std::string& current_doc, const std::vector<history::ChatMessage>& messages,
                               bool is_zh, const chat::ProviderTimeouts& timeouts);

}  // namespace memories
