// Token usage records: one `token_usage` row per successful reply, with the
// provider's counts when it reported them, otherwise an estimate from the
// lengths of the texts (marked as estimated).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/stream_chunk.h"
#include "models/model_settings.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace chat::commands {

/// Characters per token assumed by the estimate.
inline constexpr double kCharsPerToken = 3.2;

/// The counts to store: the provider's (negative counts raised to 0), or
/// ceil(characters / kCharsPerToken) of the prompt side (`history_chars`,
/// the characters of every message of the session, plus the user text) and
/// of the reply, each at least 1.
TokenUsage usage_counts(const std::optional<TokenUsage>& usage, int64_t history_chars, std::string_view content,
                        std::string_view reply, bool* estimated = nullptr);

/// Writes (or replaces, keeping its id) the request's usage row with the
/// session's channel, the provider and the model. Runs on the caller's held
/// connection; reads the interface language on it. Fails with the
/// database's text (an unknown agent breaks the foreign key).
Status record_token_usage(const sqlite::Connection& connection, const std::string& request_id,
                          const std::string& session_id, const std::string& message_id, const std::string& agent_id,
                          const ModelSettings& model_settings, int64_t history_chars,
                          std::string_view content, std::string_view reply, const std::optional<TokenUsage>& usage,
                          int64_t created_at);

}  // namespace chat::commands
