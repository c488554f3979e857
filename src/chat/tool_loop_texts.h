// The fixed texts the tool-calling loop sends to the model and shows to the
// user, in English and Chinese.
#pragma once

#include <string>
#include <string_view>

namespace chat::tools::call::texts {

// One fixed text in both languages. Initialisation is by position, English first and Chinese
// second, so swapping the two literals still compiles and shows each user the wrong language. The
// views point at string literals, which live as long as the program, so the constants can be
// constexpr and copied freely. Any "{}" is part of the stored text and has to be filled by whoever
// uses it.
struct Pair {
  std::string_view en;
  std::string_view zh;
  // Copies the chosen view into an owned string, so the caller can fill placeholders or append to
  // it without touching the constant. Placeholders come back unfilled: the text of kRoundDetail
  // still contains "{}" after this call.
  std::string pick(bool is_zh) const { return std::string(is_zh ? zh : en); }
};

// Adjacent literals are joined with nothing between them, so each English piece carries its own
// trailing space; dropping one glues two words together in the prompt. The tool names are written
// out as plain words in both languages, so renaming a tool means editing both texts as well as the
// name comparisons in tool_progress_label. This text has no placeholder. The limits it sets on
// shell_command and curl are instructions to the model only; nothing in this constant enforces
// them.
inline constexpr Pair kToolRules = {
    "Tool-calling rules: when a tool is needed, you must use the chat/completions tool_calls field. If you did not send "
    "a real tool_call, never claim that you are calling a tool, have called a tool, are generating a file, have "
    "generated a file, are exporting, or are about to execute something. When the user confirms with phrases like "
    "\"yes\", \"do it\", \"run it\", or \"follow the plan\", and the previous plan requires tools, directly emit the "
    "corresponding tool_call instead of explaining again. The final reply must be natural language; do not output "
    "DSML, XML, JSON, or tool-call markup. For weather forecasts or current weather, prefer weather. For web searches, "
    "news/current information searches, price lookups, or finding articles, prefer web_search and preserve any "
    "user-specified provider such as Google, Bing, or DuckDuckGo. For news digests or latest/current information "
    "roundups, search first, then fetch a small set of candidate source URLs when web_fetch is available before "
    "writing the final answer. If web_fetch sources repeatedly time out or return recoverable_error, stop digging and "
    "answer from verified results only; do not fall back to shell_command/curl and do not invent missing items from "
    "snippets. For summarizing, reading, or analyzing a known URL, especially GitHub repositories, prefer web_fetch. "
    "For opening visible browser windows, screenshots, clicking, typing, or interactive browsing, prefer "
    "browser_automation. If the user asks to open a visible browser window, use browser_automation "
    "action=open_external; if you need to inspect a dynamic page visually, use action=text/open/screenshot. "
    "shell_command is only for allowlisted commands inside the authorized workspace; do not use shell_command for "
    "weather, search engines, or general web queries. curl is only suitable for explicit URLs, and must not use -o "
    "/dev/null or write outside the authorized workspace.",
    "工具调用规则：需要调用工具时必须使用 chat/completions 的 tool_calls 字段；如果你没有发出真实 tool_call，就绝对不能说"
    "“正在调用工具”“已调用工具”“正在生成文件”“已生成文件”“正在导出”等声称工具已执行或即将执行的话。用户确认“好/做吧/执"
    "行吧/按照方案干吧”时，如果上一轮方案需要工具，你必须直接发出对应 tool_call，而不是再次解释。最终回复必须是自然语言，"
    "不要输出 DSML、XML、JSON 或任何工具调用标记。查询天气、气温或天气预报时优先使用 weather。网页搜索、搜索新闻/最新信息"
    "、查询价格或查找文章时，优先使用 web_search，并保留用户明确指定的搜索来源，例如 Google、Bing 或 DuckDuckGo。整理新"
    "闻或最新/近期信息时，先搜索；如果 web_fetch 可用，读取一小组候选来源链接后再给最终答案。如果多个 web_fetch 来源超时"
    "或返回 recoverable_error，请停止深挖并只基于已验证结果回答；不要降级到 shell_command/curl，也不要根据摘要编造缺失条"
    "目。总结、读取或分析明确 URL 时，尤其是 GitHub 仓库，优先使用 web_fetch。打开可见浏览器窗口、截图、点击、输入或交"
    "互式浏览时，优先使用 browser_automation；如果用户要求打开可见浏览器窗口，使用 browser_automation 的 "
    "action=open_external；如果需要视觉检查动态页面，使用 action=text/open/screenshot。shell_command 只用于授权工作目录"
    "内的白名单命令辅助，不要用 shell_command 查询天气、调搜索引擎或通用网页查询；curl 仅适合访问明确 URL，且不要使用 -o "
    "/dev/null 或写入授权目录外路径。"};

/// The workspace rule: the first line takes the trimmed folder for "{}".
inline constexpr Pair kWorkspace = {
    "The only authorized workspace directory for this session is: {}\nFile reads, writes, screenshot exports, command "
    "cwd, and any local file output must stay inside this directory. If long-term memory or older messages mention "
    "other old directories, treat them as outdated and do not use them as file operation targets for this turn. If a "
    "tool returns a path escape, write failure, or permission error, tell the user the original error and do not "
    "claim the write succeeded.",
    "当前会话的唯一授权工作目录：{}\n文件读取、写入、截图导出、命令 cwd 和任何本地文件输出都必须限制在这个目录内。长期记"
    "忆或历史消息里如果出现其他旧目录（例如 test-1），一律视为过期信息，不能作为本轮文件操作目标。若工具返回路径越权、写入"
    "失败或权限错误，必须把错误原文告诉用户，不能声称已经写入成功。"};

// The wording points at the tool results "above", so it only makes sense when it is placed after
// those results in the message list. It also says that the tools have finished, which stops the
// model from announcing further calls. Results that include a failure need kToolsFailed, because
// this text says nothing about quoting an error.
inline constexpr Pair kToolsFinished = {
    "The tools have finished running. Answer the user directly in natural, concise English based on the tool results "
    "above. Do not paste raw tool logs, do not say a tool is complete, and do not expose internal tool_call details. "
    "For news, latest/current information, prices, or other time-sensitive web research, include source names and "
    "URLs, include dates when available, and do not invent unverified items from search snippets. If fewer items are "
    "verified than requested, say that plainly and provide the verified subset.",
    "工具已经执行完成。请基于上面的 tool 结果，用自然、简洁的中文直接回答用户；不要原样粘贴工具日志，不要说“已完成某工具”"
    "，不要暴露内部 tool_call 细节。对于新闻、最新/近期信息、价格或其他时效性网页查询，必须给出来源名称和链接，能看到日期时"
    "也要写日期；不要根据搜索摘要编造未核验条目。可验证条数少于用户要求时，直接说明并只给已核验内容。"};

// Has no placeholder, so it can be shown exactly as picked; the round number belongs to
// kRoundDetail.
inline constexpr Pair kLaterRoundLabel = {"Continuing with tool results", "正在根据工具结果继续思考"};
// Takes the round number for "{}". With 2 it reads "Tool decision round 2" in English and "第 2
// 轮工具决策" in Chinese, where the number sits in the middle, so the number cannot simply be appended
// to a shared prefix.
inline constexpr Pair kRoundDetail = {"Tool decision round {}", "第 {} 轮工具决策"};
/// Before an answer written from results of which some are failures.
inline constexpr Pair kToolsFailed = {
    "A tool call above failed; its tool result holds the original error text, and the calls after it in its round "
    "were not run. Tell the user plainly which request failed and quote its error text, and give what the other "
    "tools returned as well.",
    "上面有一个工具调用失败了，它的 tool 结果就是错误原文，同一轮中排在它之后的调用没有执行。请明确告诉用户哪项请求失败并给出"
    "错误原文，同时给出其他工具返回的结果。"};
/// The tool result of a call not run because an earlier call of its round
/// failed.
inline constexpr Pair kToolSkipped = {"Not run: an earlier tool call of this round failed.",
                                      "未执行：本轮中较早的工具调用已失败。"};
/// Skill name, then the result text.
inline constexpr Pair kToolFailed = {"{} failed: {}", "{} 调用失败：{}"};
// Announces that an answer is still coming from the results already gathered, so it suits the
// streamed answer after round kMaxToolRounds and not the case that ends with the fixed limit text.
// It names no number, so changing that constant needs no edit here.
inline constexpr Pair kRoundLimitDetail = {"Tool round limit reached; answering from available results",
                                           "已达到工具轮数上限，正在基于已有结果回答"};

}  // namespace chat::tools::call::texts
