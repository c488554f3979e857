// What the model answers to a tool-decision request: the non-streamed chat
// completion body, read strictly, reduced to the first choice's text,
// reasoning text and tool calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace chat::tools::call {

/// One call the model asked for. `arguments` is the model's JSON text,
/// passed on to the tool unparsed.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;

  bool operator==(const ToolCall&) const = default;
};

/// The first choice of a decision reply.
struct ToolDecision {
  std::string content;  // empty when the reply had none
  std::optional<std::string> reasoning_content;  // present also when empty
  std::vector<ToolCall> tool_calls;
  bool cancelled = false;  // the request was cancelled while waiting: content is the cancellation text
};

/// Every choice of a 2xx decision body, read strictly: a missing or
/// twice-given key, a value of the wrong type or trailing text fails with
/// the JSON reader's text (naming "struct ToolDecisionResponse" and its
/// siblings).
Result<std::vector<ToolDecision>> read_decision_choices(std::string_view body);

/// Decodes a 2xx decision body. Every choice must be well formed: a missing
/// or twice-given key, a value of the wrong type or trailing text fails with
/// the JSON reader's text (naming "struct ToolDecisionResponse" and its
/// siblings); an empty "choices" list fails with "chat.noChoices" in the
/// given language.
Result<ToolDecision> decode_tool_decision(std::string_view body, bool is_zh);

}  // namespace chat::tools::call
