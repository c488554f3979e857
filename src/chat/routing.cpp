// Keyword tool routing: intent flags, the capability filter, scoring and
// selection, the routing hint and the missing-capability texts.
#include "chat/routing.h"

#include <algorithm>
#include <initializer_list>

#include "i18n/catalogue.h"
#include "logs/log.h"
#include "platform/text.h"

namespace chat::generation::request {

namespace {

using skills::SkillRecord;
using Words = std::initializer_list<std::string_view>;

// Routes a user turn to tools by keyword. The text becomes a set of flags, the capability filter
// reduces the skill list, and scoring, sorting, a cap and a final narrowing pick what the model is
// offered. Bound knowledge tools are appended after that selection, and the hint comes last
// because it reads the finished list. The intent is the one value that links the steps; apart from
// log lines, the functions change nothing but the list passed for appending. Matching is by exact
// substring, so both keywords and searched text must be lower case.
bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool contains_any(std::string_view text, Words words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return contains(text, word); });
}

/// At least two ASCII digits and an arithmetic sign: "3+4", "12 / 5".
bool looks_like_arithmetic(std::string_view text) {
  // Digits are counted over the whole text and need not touch the sign: "v2 / 3" qualifies with
  // two digits and a slash, while "5%" has just one digit and does not.
  auto digits = std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  return digits >= 2 && contains_any(text, {"+", "-", "*", "/", "%", "=", "×", "÷"});
}

// The statements here depend on their order, since later flags read earlier ones: news_research
// needs web_search, and the browser fallback needs the final web_fetch. Expects text that is
// already trimmed and lower-cased.
void detect_web_intents(std::string_view t, ToolIntent& intent) {
  const bool has_url = contains_any(t, {"http://", "https://"});
  // The bare verb 打开 is too general to mean a browser, as files and directories are opened too, so
  // it counts only together with a URL.
  const bool browser_operation =
      contains_any(t, {"打开浏览器", "打开网页", "打开网站", "可见浏览器", "操作浏览器", "截图", "点击", "输入"}) ||
      (has_url && contains(t, "打开"));
  const bool summary_wanted =
      contains_any(t, {"总结", "摘要", "分析", "介绍", "这个项目", "做啥", "是什么", "读取", "内容"});
  // A URL is fetched unless the user just wants it operated in a browser. A URL with 打开 alone sets
  // browser only; adding 总结 sets both web_fetch and browser.
  intent.web_fetch = has_url && (summary_wanted || !browser_operation);

  // Explicit search phrases suffice alone, while topic words need a search verb beside them: 最新新闻
  // does not set the flag, 查最新新闻 does.
  intent.web_search =
      contains_any(t, {"搜索", "搜一下", "搜一篇", "帮我搜", "查网页", "web search", "search for", "google search"}) ||
      (contains_any(t, {"最新", "新闻", "文章", "价格", "官网"}) && contains_any(t, {"查", "找", "搜", "搜索"}));
  if (intent.web_search) {
    intent.news_research =
        contains_any(t, {"新闻", "最新", "最近", "近期", "今日", "今天", "current", "latest", "recent", "news"}) &&
        contains_any(t, {"整理", "列出", "总结", "汇总", "查询", "搜索", "查", "找", "10条", "十条", "list",
                         "summarize"});
  }
  // News research reads the pages that the search finds, so fetching is switched on even without a
  // URL in the text. This must come before the browser line, which treats a set web_fetch as a
  // reason not to fall back.
  if (intent.news_research && !browser_operation) intent.web_fetch = true;
  // Merely mentioning a browser counts only when neither search nor fetch has claimed the request;
  // an explicit browser operation counts in any case.
  intent.browser = browser_operation ||
                   (!intent.web_search && !intent.web_fetch && contains_any(t, {"浏览器", "浏览网页"}));
  // A URL rules out the code-structure intent, so a link sent with a word such as 架构 is handled by
  // the web flags instead.
  intent.mcp = !has_url && contains_any(t, {"代码结构", "调用链", "调用关系", "影响面", "符号", "函数在哪", "类在哪",
                                            "谁调用", "调用了什么", "架构", "源码", "codegraph", "mcp",
                                            "call graph", "impact analysis", "symbol"});
}

// Maps a stored permission level to the agent's switches. "network" and "dangerous" each need two
// switches, while "workspace_write" accepts either of two. Unrecognised levels fall through to
// false, so a new level stays blocked until it gets a line here.
bool permission_allows(std::string_view level, const AgentCapabilities& c) {
  if (level == "safe" || level == "read_only") return c.safeSkills;
  if (level == "network") return c.safeSkills && c.network;
  if (level == "dangerous") return c.shell && c.dangerousSkills;
  if (level == "workspace_write") return c.workspaceWrite || c.dangerousSkills;
  return false;
}

// Names are tested before levels, so for the named network, shell and browser tools the stored
// permission level has no say. knowledge_search has to pass both its own switch and its level.
bool skill_allowed(const SkillRecord& skill, const AgentCapabilities& c) {
  const std::string& name = skill.name;
  if (name == "weather" || name == "web_fetch" || name == "web_search") return c.safeSkills && c.network;
  if (name == "shell_command") return c.shell && c.dangerousSkills;
  if (name == "browser_automation") return c.safeSkills && c.network && c.browser;
  if (name == "knowledge_search") return c.knowledge && permission_allows(skill.permissionLevel, c);
  return permission_allows(skill.permissionLevel, c);
}

/// The built-in tools the set flags prefer, in preference order.
std::vector<std::string_view> preferred_names(const ToolIntent& i) {
  // The position in this list becomes the rank in score_skill, so reordering the calls below
  // changes scores. A plain presentation request also sets filesystem_write, which puts that tool
  // at index 5, behind the five presentation tools.
  std::vector<std::string_view> names;
  auto add = [&](bool flag, Words words) {
    // The views outlive the temporary word lists because they point at string literals.
    if (flag) names.insert(names.end(), words.begin(), words.end());
  };
  add(i.presentation,
      {"pptx_generate", "pptx_from_markdown", "slidev_generate", "pptx_template_fill", "pptx_preview_export"});
  add(i.knowledge, {"knowledge_search"});
  add(i.weather, {"weather"});
  add(i.web_search, {"web_search"});
  add(i.web_fetch, {"web_fetch"});
  add(i.browser, {"browser_automation"});
  add(i.filesystem_read, {"filesystem_read"});
  add(i.filesystem_write, {"filesystem_write"});
  add(i.calculator, {"calculator"});
  add(i.datetime, {"datetime"});
  add(i.shell, {"shell_command"});
  return names;
}

// Each flag adds its points at most once, however many of its words occur, and the flags add up.
// With browser and web_search both set, a haystack containing "web_search" earns 90 + 100 = 190.
int32_t keyword_bonus(std::string_view haystack, const ToolIntent& i) {
  int32_t bonus = 0;
  auto add = [&](bool flag, Words words, int32_t points) {
    if (flag && contains_any(haystack, words)) bonus += points;
  };
  add(i.browser, {"browser", "web", "网页", "网站", "搜索", "search", "news", "新闻", "realtime", "联网", "url",
                  "playwright"},
      90);
  add(i.web_search, {"web_search", "web search", "搜索", "search", "联网"}, 100);
  add(i.web_fetch, {"web_fetch", "fetch", "url", "网页", "网站", "读取", "github"}, 100);
  add(i.weather, {"weather", "天气", "气温"}, 90);
  add(i.presentation, {"ppt", "pptx", "slide", "演示", "幻灯片"}, 90);
  add(i.knowledge, {"knowledge", "知识库", "检索", "search"}, 80);
  add(i.filesystem_read, {"filesystem", "file", "文件", "read", "读取"}, 70);
  add(i.filesystem_write, {"filesystem", "file", "文件", "write", "写入"}, 70);
  add(i.calculator, {"calculator", "calculate", "计算", "统计"}, 65);
  add(i.datetime, {"datetime", "time", "date", "时间", "日期"}, 65);
  add(i.shell, {"shell", "command", "命令", "terminal"}, 60);
  return bonus;
}

// Adds the rank of a preferred name, the keyword bonus and the MCP bonus. For a weather-only
// request the weather tool gets 120 for its rank and 90 for the keyword, 210 in all.
int32_t score_skill(const SkillRecord& skill, const ToolIntent& intent, const std::vector<std::string_view>& preferred) {
  int32_t score = 0;
  for (size_t k = 0; k < preferred.size(); ++k) {
    if (skill.name == preferred[k]) {
      // With every flag set there are 15 preferred names, so the last one still gets 120 - 56 =
      // 64. An exact name match therefore always makes a skill a candidate.
      score += 120 - 4 * static_cast<int32_t>(k);
      break;
    }
  }
  // Lower-cased to suit the keyword lists; the name comparison above uses the name as stored and
  // is case-sensitive.
  const std::string haystack =
      text::lower(skill.name + " " + skill.description + " " + skill.permissionLevel + " " + skill.handlerType);
  score += keyword_bonus(haystack, intent);
  // MCP tools have no place among the preferred names, so this is where the mcp flag earns them
  // points. A code tool's 155 exceeds the 120 of the best name rank, and other MCP tools get 85
  // and remain candidates.
  if (intent.mcp && skill.handlerType == "mcp") {
    bool code_tool = contains_any(haystack, {"codegraph", "callers", "callees", "impact", "trace", "symbol", "context",
                                             "explore", "files", "代码结构", "调用链", "影响面"});
    score += code_tool ? 155 : 85;
  }
  return score;
}

// Leaves out the web, browser and weather flags, because those are the ones narrow() tests itself.
// A flag added to this list stops narrowing whenever it is set.
bool needs_other_tools(const ToolIntent& i) {
  return i.calculator || i.datetime || i.filesystem_read || i.filesystem_write || i.knowledge || i.presentation ||
         i.shell || i.mcp;
}

/// Pure web or weather requests keep only the tools made for them.
std::vector<SkillRecord> narrow(std::vector<SkillRecord> skills, const ToolIntent& i) {
  // Erasing keeps the remaining skills in score order. Since narrowing follows the cap, it can
  // leave fewer than five skills, or none.
  auto keep = [&](auto predicate) {
    std::erase_if(skills, [&](const SkillRecord& skill) { return !predicate(skill.name); });
  };
  const bool others = needs_other_tools(i);
  // The three branches exclude each other, and mixed requests match none: weather together with
  // search leaves the list untouched, so tools for both survive. In this branch the browser tool
  // stays only if the browser was asked for.
  if (!others && !i.weather && (i.web_search || i.web_fetch)) {
    keep([&](const std::string& name) {
      return name == "web_search" || name == "web_fetch" || (i.browser && name == "browser_automation");
    });
  } else if (i.weather && !i.web_search && !i.web_fetch && !i.browser && !others) {
    keep([](const std::string& name) { return name == "weather"; });
  } else if (i.browser && !i.weather && !i.web_search && !i.web_fetch && !others) {
    keep([](const std::string& name) { return name == "browser_automation"; });
  }
  return skills;
}

bool has_named(const std::vector<SkillRecord>& skills, std::string_view name) {
  return std::any_of(skills.begin(), skills.end(), [&](const SkillRecord& s) { return s.name == name; });
}

// Goes by handler type, since MCP tools carry no fixed name to look for.
bool has_mcp(const std::vector<SkillRecord>& skills) {
  return std::any_of(skills.begin(), skills.end(), [](const SkillRecord& s) { return s.handlerType == "mcp"; });
}

}  // namespace

// A new flag has to be added here as well, or a turn that sets only that flag is treated as plain
// conversation and gets no tools.
bool ToolIntent::any() const {
  return browser || calculator || datetime || filesystem_read || filesystem_write || knowledge || presentation ||
         shell || mcp || weather || web_fetch || web_search;
}

std::string ToolIntent::debug() const {
  const std::pair<const char*, bool> fields[] = {
      {"browser", browser},     {"calculator", calculator},     {"datetime", datetime},
      {"filesystem_read", filesystem_read},                     {"filesystem_write", filesystem_write},
      {"knowledge", knowledge}, {"presentation", presentation}, {"shell", shell},
      {"mcp", mcp},             {"weather", weather},           {"web_fetch", web_fetch},
      {"web_search", web_search},                               {"news_research", news_research}};
  std::string out = "ToolIntent { ";
  for (size_t n = 0; n < std::size(fields); ++n) {
    if (n > 0) out += ", ";
    out += std::string(fields[n].first) + ": " + (fields[n].second ? "true" : "false");
  }
  return out + " }";
}

ToolIntent detect_tool_intent(std::string_view user_text) {
  // Normalised once for all the tests below, which is why the keywords are written in lower case.
  const std::string t = text::lower(text::trim_view(user_text));
  ToolIntent intent;
  intent.presentation = contains_any(t, {"ppt", "pptx", "powerpoint", "slidev", "marp", "幻灯片", "演示文稿",
                                         "生成演示", "做成ppt", "导出预览"});
  intent.knowledge = contains_any(t, {"知识库", "上传的文档", "上传文档", "导入的文档", "检索", "根据文档", "基于文档",
                                      "根据资料", "基于资料"});
  intent.weather = contains_any(t, {"天气", "气温", "下雨", "降雨", "温度"});
  detect_web_intents(t, intent);
  // File extensions count as a wish to read. A name ending in .pptx also contains "ppt", so it
  // sets the presentation flag and, through it, filesystem_write.
  intent.filesystem_read = contains_any(t, {"读取文件", "查看文件", "列出目录", "打开目录", "工作目录", "文件内容",
                                            ".txt", ".md", ".docx", ".pdf", ".xlsx", ".csv", ".pptx"});
  // Making a presentation produces a file, so the write flag follows from the presentation flag,
  // which must be set first. It also makes needs_other_tools() true, which keeps narrow() from
  // trimming such requests.
  intent.filesystem_write = intent.presentation || contains_any(t, {"写入文件", "创建文件", "保存到", "输出到",
                                                                    "生成文件", "新建目录", "创建目录"});
  intent.calculator =
      contains_any(t, {"计算", "统计", "求和", "总额", "平均", "百分比", "预算"}) || looks_like_arithmetic(t);
  intent.datetime = contains_any(t, {"现在几点", "当前时间", "今天几号", "日期", "时间戳"});
  // The trailing spaces keep command names from matching inside longer words: "git " is not found
  // in "github".
  intent.shell = contains_any(t, {"执行命令", "运行命令", "终端", "shell", "npm ", "cargo ", "git ", "node "});
  return intent;
}

// Has to run before routing: neither scoring, selection nor add_bound_knowledge_skills looks at
// the capabilities, so they take whatever list they are given.
std::vector<SkillRecord> filter_skills_by_capabilities(const std::vector<SkillRecord>& skills,
                                                       const AgentCapabilities& capabilities) {
  std::vector<SkillRecord> allowed;
  for (const auto& skill : skills) {
    if (skill_allowed(skill, capabilities)) allowed.push_back(skill);
  }
  return allowed;
}

std::vector<std::pair<int32_t, SkillRecord>> route_skills_by_intent(const std::vector<SkillRecord>& skills,
                                                                    const ToolIntent& intent) {
  const auto preferred = preferred_names(intent);
  std::vector<std::pair<int32_t, SkillRecord>> candidates;
  for (const auto& skill : skills) {
    int32_t score = score_skill(skill, intent, preferred);
    // Points are only ever added, so a score of zero means that no preferred name, keyword group
    // or MCP rule applied.
    if (score > 0) candidates.emplace_back(score, skill);
  }
  return candidates;
}

std::vector<SkillRecord> select_routed_skills(const std::vector<SkillRecord>& callable, const ToolIntent& intent) {
  if (callable.empty()) return {};
  // Without a flag every score would be zero, so scoring is skipped and the log records a direct
  // reply.
  if (!intent.any()) {
    logs::info("chat", "tool_router: direct reply, skipped " + std::to_string(callable.size()) + " enabled skills");
    return {};
  }
  auto candidates = route_skills_by_intent(callable, intent);
  // Ordering ties by name keeps the choice independent of the list order; the stable sort matters
  // only for skills with equal score and equal name.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.name < b.second.name;
  });
  std::vector<SkillRecord> top;
  // The cap applies before narrowing, so a tool that narrow() would keep must already be among the
  // five best. The skills are moved out, and candidates must not be read afterwards.
  for (size_t n = 0; n < candidates.size() && n < kMaxRoutedSkills; ++n) top.push_back(std::move(candidates[n].second));
  auto routed = narrow(std::move(top), intent);
  if (routed.empty()) {
    logs::info("chat", "tool_router: no matching skill candidates, direct reply for intent " + intent.debug());
    return {};
  }
  logs::info("chat", "tool_router: selected " + std::to_string(routed.size()) + " of " +
                         std::to_string(callable.size()) + " enabled skills for intent " + intent.debug());
  return routed;
}

void add_bound_knowledge_skills(std::vector<SkillRecord>& routed, const std::vector<SkillRecord>& bound,
                                const ToolIntent& intent) {
  if (bound.empty() || !(intent.knowledge || intent.mcp)) return;
  for (const auto& skill : bound) {
    // The check sees the growing list, so a name that occurs twice in bound is also added just
    // once.
    if (!has_named(routed, skill.name)) routed.push_back(skill);
  }
  // Cuts from the end, so tools already routed take precedence: four routed and three bound skills
  // leave the four plus the first bound one.
  if (routed.size() > kMaxRoutedSkills) routed.resize(kMaxRoutedSkills);
}

std::string unrouted_detail(const ToolIntent& intent, const std::vector<SkillRecord>& callable, bool is_zh) {
  const std::string n = std::to_string(callable.size());
  // With no tool keyword at all the turn really is plain conversation, which
  // is what this sentence says; the other two causes need their own words.
  if (!intent.any()) {
    return is_zh ? "本地判断为纯聊天、写作或分析任务，已跳过 " + n + " 个可调用技能的模型决策"
                 : "Local routing identified this as chat, writing, or analysis, so model tool selection skipped " + n +
                       " callable skills.";
  }
  // Looks at all callable skills, as the routed list is empty here. An agent that has MCP tools of
  // which none was routed gets the general no-match text below.
  if (intent.mcp && !has_mcp(callable)) return std::string(i18n::lookup(is_zh, "chat.routeMcpToolMissing"));
  return i18n::format_with_display(is_zh, "chat.routeNoMatch", "count", callable.size());
}

// Web, browser, weather and MCP hints also require their tool in the routed list, so the model is
// not pointed to a tool it was not offered. The presentation, file and knowledge hints depend on
// the flag alone.
std::optional<std::string> routing_hint(const ToolIntent& i, const std::vector<SkillRecord>& routed,
                                        std::string_view user_text) {
  std::vector<std::string_view> hints;
  auto add = [&](bool condition, std::string_view hint) {
    if (condition) hints.push_back(hint);
  };
  add(i.web_search && i.news_research && has_named(routed, "web_search"),
      "本轮命中新闻/最新信息整理意图。先用 web_search 获取候选来源；若可用工具包含 web_fetch，读取一小组最相关候选来源页后"
      "再整理结论。遇到来源超时、404/500 或无法读取时跳过该来源；连续失败或可验证条数不足时停止深挖，明确说明只整理已"
      "验证内容，不要根据搜索摘要硬凑条数。最终每条新闻尽量包含标题、来源、发布时间/日期和链接。");
  add(i.web_search && !i.news_research && has_named(routed, "web_search"),
      "本轮命中网页搜索意图。用户明确指定 Google/Bing/DuckDuckGo 时必须把 provider 设置为对应来源；未指定时默认使用 "
      "web_search 的默认 provider。web_search 遇到验证码或人机验证会快速失败，不要改用 shell/curl 绕过。");
  // Left out for news research, whose hint above already covers reading candidate pages with
  // web_fetch.
  add(i.web_fetch && !i.news_research && has_named(routed, "web_fetch"),
      "本轮命中明确 URL 读取/总结意图。读取网页内容、总结 GitHub 仓库或分析 URL 时优先使用 web_fetch；只有用户明确要求"
      "打开可见浏览器、截图、点击或输入时才使用 browser_automation。");
  add(i.browser && has_named(routed, "browser_automation"),
      "本轮命中联网/网页/搜索类意图。browser_automation 可以用于打开网页、提取网页文本，也可以通过打开搜索引擎结果页完成"
      "新闻、价格、官网、餐厅等实时信息查询。用户要求打开可见浏览器窗口时使用 action=open_external；需要检查网页内容时使"
      "用 action=text/open/screenshot。若用户只是询问“你能不能搜索/查新闻”，应明确回答可以，并说明需要关键词；若用户要"
      "求实际搜索，必须发起 browser_automation 的真实 tool_call。");
  add(i.weather && has_named(routed, "weather"),
      "本轮命中天气意图。查询当前天气或预报时应优先调用 weather；只有需要网页补充信息时再使用 browser_automation。");
  add(i.presentation,
      "本轮命中演示文稿意图。生成、预览或导出 PPT/PPTX 时必须调用对应演示文稿技能，不要只用文字声称已经生成。");
  add(i.filesystem_read || i.filesystem_write,
      "本轮命中文件意图。读取或写入本地文件时必须调用 filesystem_read/filesystem_write 或对应文件生成技能。");
  add(i.knowledge, "本轮命中知识库意图。需要基于本地知识库检索时优先调用 knowledge_search。");
  add(i.knowledge && has_mcp(routed),
      "本轮 Agent 绑定了 MCP 型外部知识库。若问题需要只读外部知识支持，应优先调用已绑定的 MCP 工具获取资料，再基于工具"
      "结果回答。");
  add(i.mcp && has_mcp(routed),
      "本轮命中代码结构/MCP 意图。若可用工具包含 CodeGraph，优先用 codegraph_context 获取任务上下文；查符号用 "
      "codegraph_search；追调用链用 codegraph_trace；评估影响面用 codegraph_impact。不要只用普通文字声称已经检查代码结"
      "构。");
  // Calculator, datetime and shell have no hint, so a request that sets only those ends here.
  if (hints.empty()) return std::nullopt;
  std::string joined;
  for (size_t n = 0; n < hints.size(); ++n) {
    if (n > 0) joined += "\n";
    joined += hints[n];
  }
  // Quotes the user's text trimmed but in its original case, not the lower-cased form used for
  // matching.
  return "本地技能路由提示：" + joined + "\n用户原始请求：" + text::trim(user_text);
}

}  // namespace chat::generation::request
