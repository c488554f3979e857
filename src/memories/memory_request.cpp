// Prompts and the request of a memory rewrite.
#include "memories/memory_request.h"

#include "logs/log.h"
#include "models/provider_failure.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/text.h"

namespace memories {

namespace {

// Turns a conversation and the current document into one chat completion request and reads the
// rewritten document out of the answer. update_doc drives the rest: it builds the transcript,
// wraps it with the prompts into a JSON body, sends it and trims the first choice's text. Nothing
// is kept between calls and nothing is stored, so the caller decides what an empty result means.
// One language flag selects the prompt, the labels and the placeholder together.
constexpr const char* kArea = "memory";

// Both prompts state the same rules and need to change together. The answer is only trimmed
// afterwards, so the demand for bare Markdown is what keeps prefixes and code fences out of the
// document.
constexpr const char* kSystemEn =
    "You are a memory management assistant. Based on the latest conversation, update the user's memory document, "
    "creating one if it is empty. Record information with long-term value: user background, project information, "
    "technology preferences, work habits, communication style, and similar durable context. Use Markdown with "
    "second-level headings (##) for each category, and keep content concise and accurate. If the conversation "
    "contains nothing new worth remembering, return the existing document unchanged. Output only the final Markdown "
    "document, with no prefix, explanation, or code fence.";
constexpr const char* kSystemZh =
    "你是记忆管理助手。根据最新对话，更新用户记忆文档（若为空则新建）。记录有长期价值的信息：用户背景、项目信息、"
    "技术栈偏好、工作习惯、沟通风格等。使用 Markdown 格式，每类信息用二级标题（##）组织，内容简洁准确。"
    "若对话无任何值得记录的新信息，原样返回现有文档，不要做任何修改。只输出最终 Markdown "
    "文档内容，不要任何前缀说明或代码块标记。";

// Takes the place of a blank document, so the model reads an instruction to create one instead of
// an empty section.
constexpr const char* kEmptyDocEn = "(No existing records. Create one from the conversation.)";
constexpr const char* kEmptyDocZh = "（暂无记录，请根据对话内容新建）";

std::string user_text(const std::string& current_doc, const std::string& transcript, bool is_zh) {
  std::string current = text::is_blank(current_doc) ? (is_zh ? kEmptyDocZh : kEmptyDocEn) : current_doc;
  if (is_zh) return "当前记忆文档：\n" + current + "\n\n最新对话：\n" + transcript;
  return "Current memory document:\n" + current + "\n\nLatest conversation:\n" + transcript;
}

/// The first choice's message content when it is a text, else "".
std::string first_content(const json& body) {
  // The type is checked at each level before going deeper, because the body comes from a remote
  // service. An unexpected shape such as {"choices": []} gives "", which reaches the caller as an
  // empty document and not as an error.
  if (!body.is_object()) return "";
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty()) return "";
  const json& first = choices->front();
  if (!first.is_object()) return "";
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  auto content = jsonx::get_string(*message, "content");
  return content.value_or("");
}

}  // namespace

std::optional<std::string> format_transcript_line(const history::ChatMessage& message, bool is_zh) {
  const char* label = nullptr;
  if (message.role == "user") label = is_zh ? "用户" : "User";
  if (message.role == "assistant") label = is_zh ? "助手" : "Assistant";
  // The label is still null for any role other than the two above, and such a message is left out.
  // Empty content is kept: it gives "User: ", which is enough to make the transcript not blank.
  if (label == nullptr) return std::nullopt;
  return std::string(label) + ": " + message.content;
}

std::string build_transcript(const std::vector<history::ChatMessage>& messages, bool is_zh) {
  std::string out;
  for (const auto& message : messages) {
    auto line = format_transcript_line(message, is_zh);
    if (!line) continue;
    // The separator depends on what was written, not on the message index, so a skipped message
    // leaves no stray blank line. A user "Hi", a tool message and an assistant "Hello" give "User:
    // Hi", one blank line and "Assistant: Hello".
    if (!out.empty()) out += "\n\n";
    out += *line;
  }
  return out;
}

json build_memory_body(const ModelSettings& settings, const std::string& current_doc, const std::string& transcript,
                       bool is_zh) {
  json body = json::object();
  body["model"] = settings.model;
  body["messages"] = json::array({
      {{"role", "system"}, {"content", is_zh ? kSystemZh : kSystemEn}},
      {{"role", "user"}, {"content", user_text(current_doc, transcript, is_zh)}},
  });
  body["temperature"] = kMemoryTemperature;
  // The answer is the complete document and not a patch, so this cap also bounds how long a
  // rewritten document can be.
  body["max_tokens"] = kMemoryMaxTokens;
  return body;
}

Result<std::string> update_doc(const http::Client& client, const ModelSettings& settings,
                               const std::string& current_doc, const std::vector<history::ChatMessage>& messages,
                               bool is_zh, const chat::ProviderTimeouts& timeouts) {
  std::string transcript = build_transcript(messages, is_zh);
  // Tests the transcript and not the message list, since a list with only other roles also has no
  // dialogue.
  if (text::is_blank(transcript)) {
    logs::warn(kArea, "update_doc: no conversation content, skipping");
    return current_doc;
  }
  http::Request request;
  request.named_by = http::NamedBy::User;
  request.method = "POST";
  request.url = http::endpoint_url(settings.baseUrl, "/chat/completions");
  request.json_body(build_memory_body(settings, current_doc, transcript, is_zh));
  // Surrounding whitespace in the stored key would otherwise become part of the header value.
  request.bearer(text::trim(settings.apiKey));
  request.connect_timeout = timeouts.connect;
  request.idle_timeout = timeouts.idle;
  logs::info(kArea, "update_doc: POST " + request.url);

  http::TransferInfo info;
  auto response = client.send(request, &info);
  if (!response.ok()) {
    // Taken out once, logged, and then moved into provider_failure; the log line has to come
    // before the move.
    Error client_error = response.take_error();
    logs::error(kArea, "update_doc: send failed: " + client_error.text);
    return chat::provider_failure(is_zh, info, std::move(client_error), timeouts, settings.baseUrl);
  }
  // A completed transfer can still carry an HTTP error status, which counts as a failure here.
  if (!response->is_success()) {
    std::string status = http::status_text(response->status);
    // An error body can hold arbitrary bytes, so it is made valid UTF-8 before it goes into the
    // log and the error text.
    std::string body = text::to_valid_utf8(response->body);
    logs::error(kArea, "update_doc: HTTP " + status + " \u2014 " + body);
    return fail("HTTP " + status + ": " + body);
  }
  auto parsed = jsonx::parse(response->body);
  if (!parsed.ok()) {
    logs::error(kArea, "update_doc: parse JSON failed: " + parsed.error());
    return parsed.take_error();
  }
  std::string doc = text::trim(first_content(parsed.value()));
  logs::info(kArea, "update_doc: received " + std::to_string(doc.size()) + " chars");
  return doc;
}

}  // namespace memories
