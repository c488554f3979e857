// The reply checks of the tool loop and the retry or refusal they lead to.
#include "chat/reply_checks.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "chat/dsml.h"
#include "logs/log.h"
#include "platform/text.h"

namespace chat::tools::call {

namespace {

using Words = std::initializer_list<std::string_view>;

// Plain substring search without word boundaries: "created" is also found in "recreated". Callers
// pass lower-cased text, so the words must be lower case too. An empty word would match every
// text.
bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// Searching both forms catches phrases split by spaces or line breaks: "正在 查询" is found only in
// the compact text, as "正在查询". English phrases that contain spaces can match only in the
// lower-cased text.
bool contains_any_of(std::string_view lower, std::string_view compact, Words words) {
  return contains_any(lower, words) || contains_any(compact, words);
}

// For these tools a successful call is not enough to support a file claim; covers_file_claim also
// looks for a sign of a file in the output.
constexpr std::array<std::string_view, 5> kArtifactTools = {
    "pptx_generate", "slidev_generate", "pptx_from_markdown", "pptx_template_fill", "pptx_preview_export"};

bool is_artifact_tool(std::string_view name) {
  return std::find(kArtifactTools.begin(), kArtifactTools.end(), name) != kArtifactTools.end();
}

// English comes first here and Chinese second. The initialisers below are positional, so both
// texts must keep that order.
struct Texts {
  const char* en;
  const char* zh;
  std::string pick(bool is_zh) const { return is_zh ? zh : en; }
};

const Texts kFileRetryLabel = {"The model claimed it wrote a file without calling the file skill. Retrying.",
                               "模型声称写入文件但未实际调用文件技能，正在重试"};
const Texts kFileRetryDetail = {"No real filesystem_write tool_call was received",
                                "没有收到 filesystem_write 的真实 tool_call"};
// This text orders a filesystem_write call, which is why classify_reply chooses the file retry
// only when that tool is among the offered ones.
const Texts kFileRetrySystem = {
    "You claimed that you wrote, saved, or generated a file, but this round had no successful filesystem_write call. "
    "Correct this now: if a file really needs to be created, emit a real filesystem_write tool_call and keep the path "
    "inside the current authorized workspace. If writing is unnecessary or impossible, clearly tell the user that no "
    "file was written. Do not pretend it succeeded.",
    "你刚才声称已经写入、保存或生成文件，但本轮没有任何成功的 filesystem_write 调用。现在必须修正：如果确实需要创建文件，"
    "请发出真实 filesystem_write tool_call，路径必须位于当前授权工作目录内；如果不需要或无法写入，请明确告诉用户没有写入"
    "文件，不要假装成功。"};
// Used both after a spent retry and when filesystem_write was not offered at all, so the wording
// does not mention a second attempt.
const Texts kFileRefusalReply = {
    "My previous reply claimed a file was written or saved, but the app did not receive a successful filesystem_write "
    "call, so no file write was confirmed. Please send the write request again or specify a relative file name.",
    "我刚才的回复里出现了“已写入/已保存文件”之类的表述，但应用没有收到成功的 filesystem_write 调用，因此实际没有确认写入"
    "文件。请重新发起写入请求，或指定要保存的相对文件名。"};
const Texts kFileRefusalLabel = {"The model claimed it wrote a file but did not execute it",
                                 "模型声称写入文件但未实际执行"};
const Texts kFileRefusalDetail = {"No successful filesystem_write call", "没有成功的 filesystem_write 调用"};
const Texts kToolRetryLabel = {"The model did not start a real tool call. Retrying.",
                               "模型未实际发起工具调用，正在强制重试"};
const Texts kToolRetryDetail = {"The previous round only returned text without a real tool_call",
                                "上一轮只返回了文字，没有真实 tool_call"};
const Texts kToolRetrySystem = {
    "The previous assistant reply only said it was waiting, checking, calling, or about to execute, but you did not "
    "send the chat/completions tool_calls field, so the app did not execute any tool. Correct this immediately: if the "
    "user's task needs generation, export, read, write, retrieval, information lookup, web browsing, or local "
    "capabilities, emit a real tool_call directly. Do not explain again, do not say you are checking, and do not "
    "output a natural-language confirmation.",
    "上一条 assistant 回复只是在说“请稍候/正在查询/正在调用/将要执行”，但你没有发送 chat/completions 的 tool_calls 字段，"
    "所以应用没有执行任何工具。现在必须立即修正：如果用户任务需要生成、导出、读取、写入、检索、查询信息、浏览网页或执行本"
    "地能力，请直接发出一个真实 tool_call。不要再解释，不要说正在查询，不要输出自然语言确认。"};
const Texts kToolRefusalReply = {
    "The model twice returned transitional text such as \"checking\" or \"calling a tool\" without producing an "
    "executable tool_call, so the app did not run any skill. Please try a more direct request, for example: \"Use "
    "browser_automation to search for high-quality private dining restaurants in Jinhua and recommend three "
    "options.\"",
    "模型连续两次只返回“正在查询/正在调用”之类的过渡话术，但都没有产生可执行的真实 tool_call，所以应用没有执行任何技能。"
    "请换一种更直接的说法，例如“使用 browser_automation 搜索金华高品质私房菜餐厅，并给出 3 个推荐”。"};
const Texts kToolRefusalLabel = {"The model did not start a real tool call", "模型未实际发起工具调用"};
const Texts kToolRefusalDetail = {"No backend-executable tool_call was received", "没有收到后端可执行的 tool_call"};

// The assistant's reply is appended before the correction, so the model reads its own claim and
// then what was wrong with it. Setting retry_used in the caller's variable is what stops a further
// retry; the flag is shared, so a file retry also uses up the chance of a tool retry.
CheckOutcome retry(const RequestEvents& events, bool is_zh, const std::string& content, const Texts& label,
                   const Texts& detail, const Texts& system, bool& retry_used, json& messages) {
  retry_used = true;
  events.step("tool_retry", label.pick(is_zh), std::nullopt, detail.pick(is_zh));
  messages.push_back({{"role", "assistant"}, {"content", content}});
  messages.push_back({{"role", "system"}, {"content", system.pick(is_zh)}});
  return {CheckOutcome::Kind::Retry, ""};
}

// The refusal text goes out as both text and error of the piece, then done() closes the reply. The
// same text is returned so that the loop can end the turn with it.
CheckOutcome refuse(const RequestEvents& events, bool is_zh, const Texts& label, const Texts& detail,
                    const Texts& reply) {
  events.step("error", label.pick(is_zh), std::nullopt, detail.pick(is_zh));
  std::string text = reply.pick(is_zh);
  events.piece(text, text, false);
  events.done();
  return {CheckOutcome::Kind::Finish, std::move(text)};
}

}  // namespace

// One matching result is enough, and an empty list covers nothing. A filesystem_write entry counts
// whatever its output says; the other tools must show a marker in their output, which is
// lower-cased first so that "Saved" matches "saved".
bool covers_file_claim(const std::vector<SuccessfulToolResult>& results) {
  return std::any_of(results.begin(), results.end(), [](const SuccessfulToolResult& result) {
    if (result.skill_name == "filesystem_write") return true;
    const std::string output = text::lower(result.output);
    if (is_artifact_tool(result.skill_name)) {
      return contains_any(output, {"已保存", "已生成", "saved", "created", "exported", ".pptx", ".pdf", ".png", ".html"});
    }
    return result.skill_name == "browser_automation" && contains_any(output, {"截图已保存", "screenshot saved", ".png"});
  });
}

// Both lists must match. "report.md saved" has ".md" and "saved" and is a claim; "i can write a
// .csv" has a file but no word for a finished action, so it is not.
bool claims_file_write(std::string_view lower) {
  return contains_any(lower, {"文件", ".txt", ".md", ".json", ".csv", "txt file", "markdown file"}) &&
         contains_any(lower, {"已写入", "已保存", "已生成", "写入了", "保存到", "生成了", "整理成", "created", "saved",
                              "written"});
}

bool is_fake_tool_call(std::string_view lower, std::string_view content, const std::vector<std::string>& offered) {
  bool names_tool = std::any_of(offered.begin(), offered.end(), [&](const std::string& name) {
    // Empty names are skipped because searching for an empty string always succeeds and would make
    // every reply appear to name a tool.
    return !name.empty() && lower.find(text::lower(name)) != std::string_view::npos;
  });
  // Without a tool name the reply passes this check, even with mark-up in it. With pptx_generate
  // offered, "calling pptx_generate" is caught by the name together with "calling".
  if (!names_tool) return false;
  return dsml::contains_tool_markup(content) ||
         contains_any(lower, {"正在调用", "已调用", "正在执行", "已执行", "开始生成", "正在生成", "已生成", "正在导出",
                              "已导出", "running", "calling", "execute", "executing", "generated", "exporting"});
}

bool is_pending_tool_text(std::string_view lower, std::string_view compact, size_t char_count) {
  // The limit is inclusive: 260 characters can still be caught, 261 cannot. A longer reply is
  // taken to hold real content, even if it contains such a phrase.
  if (char_count > kPendingTextMaxChars) return false;
  // An announcing phrase must come with a subject or action word. "please wait" alone passes,
  // while "please wait, searching" is caught. Some phrases satisfy both lists by themselves, such
  // as "let me search", which contains "search".
  return contains_any_of(lower, compact,
                         {"请稍候", "稍等", "我正在查询", "正在查询", "我正在搜索", "正在搜索", "我正在检索",
                          "正在检索", "我来查询", "我来搜索", "我会查询", "我将查询", "我会搜索", "我将搜索",
                          "我将在本地知识库", "在本地知识库中进行搜索", "查询相关信息", "搜索相关信息",
                          "检索相关信息", "let me check", "let me search", "i will search", "i'm searching",
                          "searching for", "please wait"}) &&
         contains_any_of(lower, compact,
                         {"知识库", "本地", "搜索", "查询", "检索", "餐厅", "饭店", "推荐", "文件", "生成", "导出", "网页",
                          "浏览器", "knowledge", "search", "browser", "generate", "export"});
}

ReplyVerdict classify_reply(std::string_view content, const std::vector<std::string>& offered,
                            const std::vector<SuccessfulToolResult>& results, bool retry_used) {
  const std::string lower = text::lower(content);
  if (!covers_file_claim(results) && claims_file_write(lower)) {
    // A retry makes sense only if the model can really write the file. For "saved notes.md" with
    // no results, an offered filesystem_write gives FileRetry the first time and FileRefusal the
    // next; if it is not offered, the refusal comes at once.
    bool can_retry = !retry_used && std::find(offered.begin(), offered.end(), "filesystem_write") != offered.end();
    return can_retry ? ReplyVerdict::FileRetry : ReplyVerdict::FileRefusal;
  }
  const std::string compact = text::lower(text::remove_whitespace(content));
  // Reached when there is no file claim or a result covers it. The length is counted on the
  // original reply, so whitespace counts towards the limit.
  if (is_fake_tool_call(lower, content, offered) || is_pending_tool_text(lower, compact, text::char_count(content))) {
    return retry_used ? ReplyVerdict::ToolRefusal : ReplyVerdict::ToolRetry;
  }
  return ReplyVerdict::Accept;
}

CheckOutcome check_reply(const RequestEvents& events, bool is_zh, const std::string& content,
                         const std::vector<std::string>& offered, const std::vector<SuccessfulToolResult>& results,
                         bool& retry_used, json& messages) {
  // retry_used is read here before retry() changes it, so the verdict reflects earlier rounds
  // only.
  switch (classify_reply(content, offered, results, retry_used)) {
    case ReplyVerdict::Accept:
      // The default outcome is Accept with an empty reply; messages and retry_used stay untouched.
      return {};
    case ReplyVerdict::FileRetry:
      logs::warn("chat", "skills: model claimed file write without filesystem_write; forcing retry");
      return retry(events, is_zh, content, kFileRetryLabel, kFileRetryDetail, kFileRetrySystem, retry_used, messages);
    case ReplyVerdict::FileRefusal:
      return refuse(events, is_zh, kFileRefusalLabel, kFileRefusalDetail, kFileRefusalReply);
    case ReplyVerdict::ToolRetry:
      logs::warn("chat", "skills: model returned pending tool-like text without tool_call; forcing retry");
      return retry(events, is_zh, content, kToolRetryLabel, kToolRetryDetail, kToolRetrySystem, retry_used, messages);
    case ReplyVerdict::ToolRefusal:
      logs::error("chat", "skills: model returned pending tool-like text without tool_call");
      return refuse(events, is_zh, kToolRefusalLabel, kToolRefusalDetail, kToolRefusalReply);
  }
  return {};
}

}  // namespace chat::tools::call
