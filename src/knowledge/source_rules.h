// The rules a knowledge source's input must pass before it is stored, and the
// split of its configuration into the stored part and the API key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "knowledge/source_record.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

/// Time-out and result-count limits of a stored source.
inline constexpr int64_t kMinSourceTimeoutMs = 1000;
inline constexpr int64_t kMaxSourceTimeoutMs = 30000;
inline constexpr int64_t kMinSourceTopK = 1;
inline constexpr int64_t kMaxSourceTopK = 12;

/// A configuration as it is stored, and the key taken out of it.
struct SplitConfig {
  std::string config_json;             // compact, sorted keys, no "apiKey"
  std::optional<std::string> api_key;  // trimmed, never empty
};

/// Checks, in order, the trimmed name (not empty), the trimmed type ("http"
/// or "mcp"), the trimmed retrieval mode (one of the four) and the
/// configuration (as the split reads it); the first failure's fixed English
/// text is the answer. Writes nothing.
Status validate_source_input(const KnowledgeSourceInput& input);

/// For an "mcp" source (type compared trimmed): the configuration, parsed as
/// received, must name under "skillId" a skill mirrored from an MCP server.
/// Fails with the JSON reader's text, "MCP knowledge source requires a synced
/// MCP tool." (no usable id), "Selected MCP tool was not found. Refresh MCP
/// tools first." or the database's text. Other types pass.
Status check_mcp_source_tool(const sqlite::Connection& connection, const KnowledgeSourceInput& input);

/// A blank text stores "{}"; otherwise the text must be a JSON object (else
/// the JSON reader's text, or "Knowledge source config must be a JSON
/// object."). Its top-level "apiKey" is removed whatever its value; a string
/// that is not blank becomes the key, trimmed.
Result<SplitConfig> split_source_config(std::string_view config_json);

/// `timeoutMs` and `topK` brought into their stored ranges.
int64_t clamp_source_timeout_ms(int64_t timeout_ms);
int64_t clamp_source_top_k(int64_t top_k);

}  // namespace knowledge
