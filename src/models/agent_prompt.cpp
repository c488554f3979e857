// System-prompt generation: input reader, request texts, the exchange with
// the provider and the cleaning of its reply.
#include "models/agent_prompt.h"

#include <array>

#include "app/app_state.h"
#include "app/command.h"
#include "i18n/catalogue.h"
#include "i18n/language.h"
#include "models/context_provider.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/json_record.h"
#include "platform/text.h"

namespace agent_prompt {

namespace {

// Asks a chat model to write or improve an agent's system prompt. The handler reads the input,
// generate picks the endpoint and the language under the database lock, and request_system_prompt
// builds the texts, sends them and cleans the reply. The reply is parsed strictly, so a body of
// another shape becomes a decode error and not an empty prompt. The instruction, the labels and
// the catalogue errors follow the interface language.
constexpr std::string_view kSystemZh =
    "你是资深 AI Agent 提示词架构师。请根据智能体名称、简介、已有系统提示词和用户补充要求，产出一份可直接放入 system "
    "prompt 的中文系统提示词。要求：清晰、可执行、边界明确；不要加入解释、标题外的说明、代码块或寒暄；不要声称拥有未提供的"
    "工具能力。内容应覆盖角色定位、核心职责、工作方式、工具/文件/网络使用规则、输出偏好、安全隐私边界、不确定时如何追问。"
    "用户补充要求优先级最高；如果补充要求为空，请根据名称和简介合理补全。";

constexpr std::string_view kSystemEn =
    "You are a senior AI Agent prompt architect. Based on the agent name, description, existing system prompt, and "
    "user requirements, produce an English system prompt that can be used directly. Requirements: clear, "
    "actionable, and well-scoped; do not add explanations, extra headings, code fences, or greetings; do not claim "
    "tool capabilities that were not provided. Cover role, responsibilities, working style, tool/file/web usage "
    "rules, output preferences, safety and privacy boundaries, and how to ask follow-up questions when uncertain. "
    "User requirements have the highest priority; if they are empty, infer reasonable behavior from the name and "
    "description.";

// Both language tables below fill these members by position, so a member added or moved here needs
// the same change in kUserZh and kUserEn.
struct UserTexts {
  std::string_view improve, generate, name, description, current, requirements, closing, missing;
};

constexpr UserTexts kUserZh{"优化已有系统提示词", "生成新的系统提示词", "智能体名称：", "智能体简介：",
                            "当前系统提示词：",   "用户补充要求：",     "请只输出最终 system prompt 正文。",
                            "（未填写）"};
constexpr UserTexts kUserEn{"Improve the existing system prompt",
                            "Generate a new system prompt",
                            "Agent name: ",
                            "Agent description: ",
                            "Current system prompt: ",
                            "User requirements: ",
                            "Only output the final system prompt body.",
                            "(not provided)"};

// The order is part of the input format, because an array input is read by position. It must also
// match the member order of AgentPromptInput, which is filled from the same indexes.
constexpr std::array<std::string_view, 6> kInputKeys{"name",          "description",       "currentSystemPrompt",
                                                     "defaultModel",  "customInstruction", "mode"};

Error catalogue_error(bool is_zh, std::string_view key) { return fail(std::string(i18n::lookup(is_zh, key))); }

std::string field_or_missing(std::string_view value, std::string_view missing) {
  std::string trimmed = text::trim(value);
  return trimmed.empty() ? std::string(missing) : trimmed;
}

// ---- reading the answer -------------------------------------------------------
// Each record of the answer may come as an object or as an array of its
// fields in order; keys not named here are ignored.

Result<const json*> record_field(const json& record, std::string_view key, size_t index, std::string_view what) {
  if (record.is_object()) return jsonx::require_field(record, key);
  if (record.is_array()) {
    // The field must be the last element, so the required length is index + 1. The callers here
    // pass index 0: a one-element array is accepted, while [] fails with "invalid length 0".
    if (record.size() != index + 1) {
      return fail("invalid length " + std::to_string(record.size()) + ", expected struct " + std::string(what) +
                  " with " + std::to_string(index + 1) + " element");
    }
    return &record[index];
  }
  return jsonx::invalid_type(record, "struct " + std::string(what));
}

Result<std::string> message_content(const json& message) {
  // The content may be left out or null (a reply with no text), which reads as empty.
  if (message.is_object()) return TRY(jsonx::optional_string(message, "content")).value_or(std::string());
  // In the array form the content is the single element: ["hi"] gives "hi", [null] gives an empty
  // text, and [] fails on its length.
  const json* content = TRY(record_field(message, "content", 0, "AgentPromptMessage"));
  if (content->is_null()) return std::string();
  return jsonx::expect_string(*content, "content");
}

Result<std::string> first_choice_content(const json& response) {
  const json* choices = TRY(record_field(response, "choices", 0, "AgentPromptResponse"));
  if (!choices->is_array()) return jsonx::invalid_field_type("choices", *choices, "an array");
  // Stays empty when the choices array is empty; request_system_prompt later turns that into
  // "agentPrompt.emptyResponse".
  std::string first;
  for (size_t i = 0; i < choices->size(); ++i) {
    // Every choice must be well formed, even though only the first is used.
    const json* message = TRY(record_field((*choices)[i], "message", 0, "AgentPromptChoice"));
    std::string content = TRY(message_content(*message));
    if (i == 0) first = std::move(content);
  }
  return first;
}

}  // namespace

Result<AgentPromptInput> read_agent_prompt_input(const json& value) {
  auto record = TRY(jsonx::Record::open(value, "AgentPromptInput", kInputKeys));
  std::array<std::string, 6> texts;
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = TRY(record.string(kInputKeys[i]));
  // Positional: texts[2] was read from "currentSystemPrompt" and lands in current_system_prompt,
  // the third member.
  return AgentPromptInput{texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]};
}

std::string_view system_text(bool is_zh) { return is_zh ? kSystemZh : kSystemEn; }

std::string build_user_prompt(const AgentPromptInput& input, bool is_zh) {
  const UserTexts& t = is_zh ? kUserZh : kUserEn;
  const std::string_view task = input.mode == "improve" ? t.improve : t.generate;
  const std::string_view task_label = is_zh ? "任务：" : "Task: ";
  // Blank lines after the task and before the closing request bring the text to eight lines, or
  // more when a field has line breaks of its own. A blank name gives the line "Agent name: (not
  // provided)" in English.
  std::string out;
  out.append(task_label).append(task).append("\n\n");
  out.append(t.name).append(field_or_missing(input.name, t.missing)).append("\n");
  out.append(t.description).append(field_or_missing(input.description, t.missing)).append("\n");
  out.append(t.current).append(field_or_missing(input.current_system_prompt, t.missing)).append("\n");
  out.append(t.requirements).append(field_or_missing(input.custom_instruction, t.missing)).append("\n\n");
  out.append(t.closing);
  return out;
}

sorted_json build_request_body(std::string_view system, std::string_view user, const std::string& model) {
  sorted_json body;
  // Tied to kRequestTimeout: raising this limit gives a slow model more to write within the same
  // three minutes.
  body["max_tokens"] = 1800;
  body["messages"] = sorted_json::array({
      sorted_json{{"content", std::string(system)}, {"role", "system"}},
      sorted_json{{"content", std::string(user)}, {"role", "user"}},
  });
  body["model"] = model;
  body["stream"] = false;
  body["temperature"] = 0.35;
  return body;
}

std::string clean_reply(std::string_view reply) {
  // For a reply of three backquotes, a line break, "You help.", a line break and three backquotes,
  // the loops remove the backquotes at both ends and the last trim removes the line breaks they
  // exposed, leaving "You help.". A reply made only of backquotes and white space becomes empty.
  std::string_view view = text::trim_view(reply);
  while (!view.empty() && view.front() == '`') view.remove_prefix(1);
  while (!view.empty() && view.back() == '`') view.remove_suffix(1);
  return text::trim(view);
}

// Invalid JSON and valid JSON of another shape both pass through http::decode_error, so callers
// see one kind of failure for an unreadable body.
Result<std::string> read_reply_content(std::string_view body) {
  auto parsed = jsonx::parse(body);
  if (!parsed.ok()) return http::decode_error(parsed.error());
  auto content = first_choice_content(*parsed);
  if (!content.ok()) return http::decode_error(content.error());
  return content;
}

Result<std::string> request_system_prompt(const http::Client& client, const Endpoint& endpoint,
                                          const AgentPromptInput& input, bool is_zh,
                                          std::chrono::milliseconds timeout) {
  // The trimmed key is also the one sent below, so white space pasted around it does not reach the
  // header, and a key of spaces counts as absent.
  const std::string api_key = text::trim(endpoint.api_key);
  if (api_key.empty()) return catalogue_error(is_zh, "agentPrompt.apiKeyRequired");
  if (text::is_blank(endpoint.model)) return catalogue_error(is_zh, "agentPrompt.modelRequired");

  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = http::endpoint_url(endpoint.base_url, "/chat/completions");
  request.json_body(build_request_body(system_text(is_zh), build_user_prompt(input, is_zh), endpoint.model));
  request.bearer(api_key);
  request.total_timeout = timeout;

  auto response = TRY(client.send(request));
  // Tested before any parsing, so an error page that is not JSON still reaches the user with its
  // status and text.
  if (!response.is_success()) return fail("HTTP " + http::status_text(response.status) + ": " + response.body);
  std::string cleaned = clean_reply(TRY(read_reply_content(response.body)));
  // Catches the replies that are well formed but carry nothing: no choices, null content, or only
  // white space and backquotes.
  if (cleaned.empty()) return catalogue_error(is_zh, "agentPrompt.emptyResponse");
  return cleaned;
}

Result<json> generate(AppState& state, const AgentPromptInput& input, std::chrono::milliseconds timeout) {
  // Declared outside the block below because both values are needed after the lock is gone.
  Endpoint endpoint;
  bool is_zh = false;
  {
    // The guard lives only in this block. The request may run for minutes, and holding the lock
    // through it would make every other user of the shared connection wait.
    auto db = TRY(state.db.lock());
    ModelSettings settings = workflow::context::resolve_model_provider(*db, input.default_model);
    is_zh = i18n::ui_language_is_zh(*db);
    endpoint = Endpoint{settings.baseUrl, settings.apiKey, settings.model};
  }
  // request_system_prompt takes the client by reference, so a missing one has to be caught before
  // it is dereferenced.
  if (!state.http_client) return fail("HTTP client is not available");
  std::string prompt = TRY(request_system_prompt(*state.http_client, endpoint, input, is_zh, timeout));
  return json{{"systemPrompt", prompt}};
}

Result<json> handle_generate(const app::Call& call) {
  auto input = TRY(read_agent_prompt_input(call.args.input("input")));
  // No timeout is passed, so the default kRequestTimeout applies to the command.
  return generate(*call.state, input);
}

}  // namespace agent_prompt
