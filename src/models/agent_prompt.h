// Writing or improving an agent's system prompt with a model: the editor's
// fields go to the provider the agent names (or the active one) as one chat
// request with a fixed instruction; the reply, cleaned, is answered and
// nothing is stored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;

namespace app {
struct Call;
}

namespace http {
class Client;
}

namespace agent_prompt {

/// How long one generation may take before the page is answered with the
/// client's time-out error. The endpoint may write up to 1800 tokens, which a
/// slow model needs minutes for; an endpoint that never answers must not
/// leave the editor waiting for ever.
inline constexpr std::chrono::milliseconds kRequestTimeout{std::chrono::minutes(3)};

struct AgentPromptInput {
  std::string name;
  std::string description;
  std::string current_system_prompt;
  std::string default_model;  // provider id or name; empty: the active provider
  std::string custom_instruction;
  std::string mode;  // exactly "improve" improves; anything else writes anew
};

/// Reads an object with the six string keys name, description,
/// currentSystemPrompt, defaultModel, customInstruction and mode (other keys
/// ignored), or an array of exactly six strings in that order. Fails with a
/// reader message naming the missing key, the wrong type or the length.
Result<AgentPromptInput> read_agent_prompt_input(const json& value);

/// The fixed instruction, one line, in the interface language.
std::string_view system_text(bool is_zh);

/// The eight-line user text: the task, the four trimmed fields (blank ones as
/// "(not provided)"), and the closing request.
std::string build_user_prompt(const AgentPromptInput& input, bool is_zh);

/// The request body, keys sorted: max_tokens 1800, the two messages, the model
/// as given, stream false, temperature 0.35.
sorted_json build_request_body(std::string_view system, std::string_view user, const std::string& model);

/// Trims white space, then every leading and trailing backquote, then white
/// space again: a fenced reply becomes its body.
std::string clean_reply(std::string_view reply);

/// The first choice's message content of a chat-completion answer ("" when
/// there is no choice or no content). Fails with the undecodable-body text
/// when the body is not such an answer.
Result<std::string> read_reply_content(std::string_view body);

/// Where the request goes and with which credentials.
struct Endpoint {
  std::string base_url;
  std::string api_key;
  std::string model;
};

/// Sends the request and answers the cleaned prompt. Fails with
/// "agentPrompt.apiKeyRequired" / "agentPrompt.modelRequired" before anything
/// is sent, with the client's text when no response comes within `timeout`,
/// with "HTTP <status>: <body>" for a status outside 2xx, and with
/// "agentPrompt.emptyResponse" when nothing is left after cleaning.
Result<std::string> request_system_prompt(const http::Client& client, const Endpoint& endpoint,
                                          const AgentPromptInput& input, bool is_zh,
                                          std::chrono::milliseconds timeout);

/// The whole command: resolves the provider and the language under the lock
/// of the shared connection, releases it, then requests. Answers
/// {"systemPrompt": text}.
Result<json> generate(AppState& state, const AgentPromptInput& input,
                      std::chrono::milliseconds timeout = kRequestTimeout);

/// Handler of generate_agent_system_prompt (an asynchronous command).
Result<json> handle_generate(const app::Call& call);

}  // namespace agent_prompt
