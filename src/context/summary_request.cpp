// The summary request and its prompts.
#include "context/summary_request.h"

#include <array>

#include "i18n/catalogue.h"
#include "logs/log.h"
#include "models/provider_failure.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace context::compression {

namespace {

// One instruction, seven headings and a closing rule, joined by system_prompt with single
// newlines. The Chinese array must keep the same length, because the conditional expression there
// needs both arrays to have one type.
constexpr std::array<std::string_view, 9> kSystemPromptEn{
    "You are a session context compression assistant. Your task is not to write a normal chat summary, but to "
    "produce a durable state snapshot that can restore the working context later. The summary must faithfully "
    "preserve user goals, confirmed decisions, key constraints, important files/modules, tool results, errors, "
    "unfinished work, and user preferences. If the existing summary conflicts with the older conversation being "
    "merged, prefer the newer conversation and mention the conflict. Remove greetings, repetition, and details with "
    "no long-term value. Use this Markdown structure exactly, keeping every heading and writing \"None\" when "
    "information is missing:",
    "## Current Task",
    "## Confirmed Decisions",
    "## Key Context",
    "## Files And Code State",
    "## Tool Results",
    "## Unfinished Work",
    "## User Preferences",
    "Only output the updated summary body, without code fences or extra explanation.",
};

// Same order as the English entries: instruction, seven headings, closing rule. A heading added to
// one language belongs in the other too, or the snapshot's structure will differ by interface
// language.
constexpr std::array<std::string_view, 9> kSystemPromptZh{
    "你是会话上下文压缩助手。你的任务不是写普通聊天摘要，而是生成一份类似 Codex "
    "的“可恢复工作现场”的持续状态快照。摘要用于后续继续对话，必须忠实保留用户目标、已确认决策、关键约束、重要文件/"
    "模块、工具执行结果、错误、未完成事项和用户偏好。如果既有摘要与新增旧对话冲突，以新增旧对话为准，并保留冲突说明。"
    "删除寒暄、重复内容和无长期价值的细节。必须使用下面的 Markdown 结构，缺失信息也保留标题并写“暂无”：",
    "## 当前任务",
    "## 已确认决策",
    "## 关键上下文",
    "## 文件与代码状态",
    "## 工具执行结果",
    "## 未完成事项",
    "## 用户偏好",
    "只输出更新后的摘要正文，不要代码块或额外说明。",
};

// The first slot takes the prior summary and the second the transcript. Both templates need
// exactly these two "{}" slots in this order, as fill_two does not check for them.
constexpr std::string_view kUserTemplateEn =
    "Existing session summary:\n{}\n\nOlder conversation to merge into the summary:\n{}";
constexpr std::string_view kUserTemplateZh = "既有会话摘要：\n{}\n\n需要合并进摘要的旧对话：\n{}";

// The second search starts behind the inserted text, so a "{}" inside the prior summary is not
// taken for a slot. With the pattern "a{}b{}" and first "x{}", the text becomes "ax{}b{}" and the
// search from index 4 finds the real slot at 5. A pattern with fewer than two slots makes replace
// throw std::out_of_range.
std::string fill_two(std::string_view pattern, std::string_view first, std::string_view second) {
  std::string out(pattern);
  size_t at = out.find("{}");
  out.replace(at, 2, first);
  at = out.find("{}", at + first.size());
  out.replace(at, 2, second);
  return out;
}

// Supplies the type word for invalid_type. A response body of [] gives "invalid type: sequence,
// expected struct ContextSummaryResponse".
std::string describe(const json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// The pointer refers into `object`, so it is valid only while that value lives unchanged. A field
// that is present but null counts as found; the caller's type check then rejects it.
Result<const json*> required_field(const json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return fail("missing field `" + std::string(key) + "`");
  return &*found;
}

/// The content of one choice (none when absent or null), checking its shape.
Result<std::optional<std::string>> choice_content(const json& choice) {
  if (!choice.is_object()) return invalid_type(choice, "struct ContextSummaryChoice");
  // The message is mandatory while its content is optional: a choice without "message" fails, but
  // a message whose content is absent or null gives none.
  const json* message = TRY(required_field(choice, "message"));
  if (!message->is_object()) return invalid_type(*message, "struct ContextSummaryMessage");
  auto content = message->find("content");
  if (content == message->end() || content->is_null()) return std::optional<std::string>{};
  if (!content->is_string()) return invalid_type(*content, "a string");
  return std::optional<std::string>(content->get<std::string>());
}

}  // namespace

std::string build_transcript(bool is_zh, const std::vector<history::ChatMessage>& pending) {
  std::string out;
  for (const auto& message : pending) {
    // The separator goes in only once something has been written, so there is no leading blank
    // line, and an empty list gives an empty transcript.
    if (!out.empty()) out += "\n\n";
    const char* label = message.role == "user" ? "context.role.user" : "context.role.assistant";
    out += std::string(i18n::lookup(is_zh, label)) + ": " + message.content;
  }
  return out;
}

std::string system_prompt(bool is_zh) {
  std::string out;
  for (auto line : is_zh ? kSystemPromptZh : kSystemPromptEn) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string user_prompt(bool is_zh, const std::string& prior_summary, const std::string& transcript) {
  std::string prior = text::is_blank(prior_summary) ? std::string(i18n::lookup(is_zh, "context.summary.none"))
                                                    : prior_summary;
  return fill_two(is_zh ? kUserTemplateZh : kUserTemplateEn, prior, transcript);
}

json build_summary_body(const ModelSettings& settings, bool is_zh, const std::string& prior_summary,
                        const std::string& transcript) {
  json body = json::object();
  body["model"] = settings.model;
  body["messages"] = json::array({
      {{"role", "system"}, {"content", system_prompt(is_zh)}},
      {{"role", "user"}, {"content", user_prompt(is_zh, prior_summary, transcript)}},
  });
  body["temperature"] = kSummaryTemperature;
  body["max_tokens"] = kSummaryMaxTokens;
  return body;
}

// Walks the parsed body from the outside in and stops at the first part of the wrong shape. An
// empty result is not an error here, so the caller has to handle a blank summary itself.
Result<std::string> read_summary_content(std::string_view body) {
  json value = TRY(jsonx::parse(body));
  if (!value.is_object()) return invalid_type(value, "struct ContextSummaryResponse");
  const json* choices = TRY(required_field(value, "choices"));
  if (!choices->is_array()) return invalid_type(*choices, "a sequence");
  std::optional<std::string> first;
  // Each choice is checked although only the first is used, so a malformed second choice fails the
  // whole answer. If the first has no content, the result is empty even when a later one has text.
  for (size_t i = 0; i < choices->size(); ++i) {
    auto content = TRY(choice_content((*choices)[i]));
    if (i == 0) first = std::move(content);
  }
  return text::trim(first.value_or(""));
}

Result<std::string> request_summary(const http::Client& client, const ModelSettings& settings, const json& body,
                                    bool is_zh, const chat::ProviderTimeouts& timeouts) {
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = http::endpoint_url(settings.baseUrl, "/chat/completions");
  request.json_body(body);
  // Trimmed so that a space or newline stored around the key does not end up in the authorization
  // header.
  request.bearer(text::trim(settings.apiKey));
  request.connect_timeout = timeouts.connect;
  request.idle_timeout = timeouts.idle;

  // Handed to send and then to provider_failure, which gets it along with the timeouts to word the
  // failure.
  http::TransferInfo info;
  auto response = client.send(request, &info);
  if (!response.ok()) {
    Error client_error = response.take_error();
    // Logged before the move below gives client_error away. The log line keeps the client's own
    // text, while the returned error may be worded differently for the user.
    logs::error("context", "summary: send failed: " + client_error.text);
    return chat::provider_failure(is_zh, info, std::move(client_error), timeouts, settings.baseUrl);
  }
  // A reply with an error status is still a successful send, so it needs its own check. The body
  // can hold arbitrary bytes, and it is made valid UTF-8 because the failure text of a run goes
  // out in a JSON event.
  if (!response->is_success()) {
    return fail("HTTP " + http::status_text(response->status) + ": " + text::to_valid_utf8(response->body));
  }
  return read_summary_content(response->body);
}

}  // namespace context::compression
