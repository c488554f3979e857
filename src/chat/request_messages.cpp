// The system prompt and the history window of a model request.
#include "chat/request_messages.h"

#include "app/agent_capabilities.h"
#include "platform/text.h"

namespace chat::generation::request {

namespace {

// Builds the message array for one model request from the workflow context and the instruction
// skills. The system text is gathered as a list of sections in a fixed order and joined by blank
// lines, with optional sections left out when their source holds nothing. The history tail follows
// it, filtered by role. The functions share no state: language, context and skills arrive as
// parameters, and the result depends on those alone.
constexpr const char* kDeepThinkingEn =
    "Capability setting: deep thinking is enabled. For complex, multi-step, or high-risk tasks, internally organize "
    "the goal, constraints, steps, and verification before giving a careful conclusion. Do not expose lengthy "
    "reasoning.";
constexpr const char* kDeepThinkingZh =
    "能力设置：已开启深度思考。遇到复杂、多步骤或高风险任务时，先在内部梳理目标、约束、步骤和验证方式，再给出稳妥结论；"
    "不要暴露冗长推理过程。";
constexpr const char* kOutputStyleEn =
    "Output style requirements: use natural, clear English by default. Unless the user explicitly asks for "
    "mathematical formulas, LaTeX, or academic formula formatting, do not use LaTeX math syntax such as "
    "$\\rightarrow$, $\\times$, or $\\ge$. For ordinary arrows, multiplication signs, and comparisons, use →, ×, ≥, ≤ "
    "directly or rewrite in words. Do not output HTML line break tags such as <br>, <br/>, or &lt;br&gt; in normal "
    "replies; use Markdown line breaks when needed. Never print DSML, XML, JSON, or pseudo tool-call markup as a "
    "substitute for a real tool call. If no executable tool is available, answer normally or say what capability is "
    "missing.";
constexpr const char* kOutputStyleZh =
    "输出格式要求：默认使用自然、清晰的中文表达。除非用户明确要求数学公式、LaTeX 或论文式公式排版，否则不要使用 LaTeX "
    "数学语法（例如 $\\rightarrow$、$\\times$、$\\ge$）。表达箭头、乘号、大小关系等普通符号时，直接使用 →、×、≥、≤，或改"
    "写成中文。不要在普通回复中输出 HTML 换行标签（例如 <br>、<br/>、&lt;br&gt;），需要换行时直接使用 Markdown 换行。绝"
    "不要把 DSML、XML、JSON 或伪工具调用标记当成真实工具调用输出；如果没有可执行工具，就正常回答或说明缺少相应能力。";

std::string heading(bool is_zh, const char* zh, const char* en) { return is_zh ? zh : en; }

// Only the title and content lines are unconditional. The source, URL and provider lines each
// appear when they add something, and a provider equal to "local" is left unnamed.
std::string reference_block(const knowledge::KnowledgeItem& item, bool is_zh) {
  std::string block = "### " + item.title + "\n" + item.content;
  if (!item.source.empty()) block += "\n" + heading(is_zh, "来源：", "Source: ") + item.source;
  if (item.sourceUrl && !text::is_blank(*item.sourceUrl)) {
    block += "\n" + heading(is_zh, "链接：", "URL: ") + *item.sourceUrl;
  }
  if (item.provider != "local") block += "\n" + heading(is_zh, "知识源：", "Provider: ") + item.provider;
  return block;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t n = 0; n < parts.size(); ++n) {
    // The separator goes before each part but the first, so an empty part still takes part: "" and
    // "a" joined by a blank line give a text that starts with that blank line.
    if (n > 0) out += separator;
    out += parts[n];
  }
  return out;
}

std::string system_text(const workflow::context::WorkflowContext& context,
                        const std::vector<skills::SkillRecord>& instruction_skills, bool is_zh) {
  std::vector<std::string> sections;
  sections.push_back(text::trim(context.agent.system_prompt));  // present even when empty
  if (models::agent::parse_capabilities(context.agent.capabilities_json).deepThinking) {
    sections.emplace_back(is_zh ? kDeepThinkingZh : kDeepThinkingEn);
  }
  // Added for every agent, so the system text has content even when the prompt, memory, summary,
  // knowledge and skills are all empty.
  sections.emplace_back(is_zh ? kOutputStyleZh : kOutputStyleEn);
  // The blank test keeps a heading from standing over whitespace. It decides only whether the
  // section appears; the memory itself goes in untrimmed.
  if (!text::is_blank(context.memory)) {
    sections.push_back(heading(is_zh, "长期记忆：", "Long-term memory:") + "\n" + context.memory);
  }
  if (!text::is_blank(context.summary)) {
    sections.push_back(heading(is_zh, "当前会话压缩摘要（覆盖较早对话，继续对话时必须参考）：",
                               "Compressed summary for the current session (supersedes older conversation and must be "
                               "used when continuing):") +
                       "\n" + context.summary);
  }
  if (!context.knowledge_refs.empty()) {
    std::vector<std::string> blocks;
    for (const auto& item : context.knowledge_refs) blocks.push_back(reference_block(item, is_zh));
    sections.push_back(heading(is_zh, "相关知识库：", "Relevant knowledge bases:") + "\n" + join(blocks, "\n\n"));
  }
  // Rendered before the heading is added, because a non-empty skill list can still yield no text
  // when none of its skills has usable content.
  const std::string skills_block = instruction_skills_block(instruction_skills, is_zh);
  if (!skills_block.empty()) {
    sections.push_back(heading(is_zh, "已启用说明型技能：", "Enabled instruction skills:") + "\n" + skills_block);
  }
  return join(sections, "\n\n");
}

}  // namespace

std::string instruction_skills_block(const std::vector<skills::SkillRecord>& skills, bool is_zh) {
  std::vector<std::string> blocks;
  for (const auto& skill : skills) {
    // The optional is tested before it is dereferenced. A skipped skill leaves neither its name
    // nor its description in the prompt.
    if (!skill.instructionContent || text::is_blank(*skill.instructionContent)) continue;
    // Trimming comes before the cut, so leading whitespace uses up none of the limit: 10 leading
    // spaces and 4,100 further characters still give 4,000 characters of real content.
    const std::string content = text::take_chars(text::trim_view(*skill.instructionContent), kInstructionChars);
    blocks.push_back("### " + skill.name + "\n" + heading(is_zh, "描述：", "Description: ") + skill.description +
                     "\n\n" + content);
  }
  return join(blocks, "\n\n");
}

json build_request_messages(const workflow::context::WorkflowContext& context,
                            const std::vector<skills::SkillRecord>& instruction_skills, bool is_zh) {
  json messages = json::array();
  const std::string system = system_text(context, instruction_skills, is_zh);
  if (!text::is_blank(system)) messages.push_back({{"role", "system"}, {"content", system}});
  const auto& history = context.recent_messages;
  // The size comparison guards an unsigned subtraction, which would wrap to a huge index for a
  // short history. With three entries more than the window, first is 3 and the three oldest are
  // left out.
  size_t first = history.size() > kHistoryWindow ? history.size() - kHistoryWindow : 0;
  for (size_t n = first; n < history.size(); ++n) {
    const auto& message = history[n];
    // Roles are tested inside the window, so the result can hold fewer entries than the window.
    // Neighbours are not merged: two user entries around a dropped one come out adjacent.
    if (message.role != "user" && message.role != "assistant") continue;
    messages.push_back({{"role", message.role}, {"content", message.content}});
  }
  return messages;
}

}  // namespace chat::generation::request
