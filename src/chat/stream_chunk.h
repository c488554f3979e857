// One payload of a streamed chat completion: the reply pieces of its choices
// and the token usage it reports, read with the tolerance providers need
// (usage keys in several spellings, counts as numbers or decimal texts, a
// one-element array in place of an object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace chat {

/// Token counts a provider reported for one streamed answer.
struct TokenUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;

  bool operator==(const TokenUsage&) const = default;
};

}  // namespace chat

namespace chat::stream {

/// What one "data:" payload holds.
struct StreamChunk {
  std::vector<std::string> pieces;  // choice order; empty pieces kept
  std::optional<TokenUsage> usage;
  /// A choice named why the answer ended ("finish_reason" a non-empty text):
  /// the provider says the answer is whole, whether or not "[DONE]" follows.
  bool finished = false;
};

/// Reads a usage object. Each count takes the first key of its list whose
/// value is a signed 64-bit integer or a decimal text of one (trimmed, optional
/// sign); the total falls back to prompt + completion, saturating. None, with
/// the reason in `missing`, when no prompt or no completion count is present.
std::optional<TokenUsage> read_usage(const json& usage, std::string* missing = nullptr);

/// Parses one payload. Fails with the JSON reader's text for text that is not
/// JSON (the empty text included) or for malformed choices. A usage without a
/// prompt or completion count is dropped with a WARN line.
Result<StreamChunk> parse_stream_chunk(std::string_view payload);

}  // namespace chat::stream
