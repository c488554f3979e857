// The texts that tell the user which capability or skill a request lacks
// when routing found no tool for it.
#include "chat/routing.h"

#include "i18n/catalogue.h"

namespace chat::generation::request {

namespace {

struct GapText {
  const char* zh;
  const char* en;
};

std::string pick(const GapText& text, bool is_zh) { return is_zh ? text.zh : text.en; }

/// A network tool (search, fetch, weather) that needs Safe skills and Network.
struct NetworkToolTexts {
  GapText no_safe, no_network, no_skill;
};

const NetworkToolTexts kWebSearch = {
    {"这个请求需要网页搜索，但当前智能体未启用“安全技能”。请启用“安全技能”和“受控联网”后再搜索网页。",
     "This request needs web search, but Safe skills are disabled for this agent. Enable Safe skills and Controlled "
     "network to search the web."},
    {"这个请求需要网页搜索，但当前智能体未启用“受控联网”。请启用“受控联网”后再搜索网页。",
     "This request needs web search, but Controlled network is disabled for this agent. Enable Controlled network to "
     "search the web."},
    {"这个请求需要网页搜索，但 web_search 技能未启用或不可用。请在“技能”中启用网页搜索技能，或检查内置技能是否已同步。",
     "This request needs web search, but the web_search skill is disabled or unavailable. Enable Web search in Skills, "
     "or check that built-in skills are synced."}};

const NetworkToolTexts kWebFetch = {
    {"这个请求需要读取网页，但当前智能体未启用“安全技能”。请启用“安全技能”和“受控联网”后再读取网页。",
     "This request needs web fetch, but Safe skills are disabled for this agent. Enable Safe skills and Controlled "
     "network to read webpages."},
    {"这个请求需要读取网页，但当前智能体未启用“受控联网”。请启用“受控联网”后再读取网页。",
     "This request needs web fetch, but Controlled network is disabled for this agent. Enable Controlled network to "
     "read webpages."},
    {"这个请求需要读取网页，但 web_fetch 技能未启用或不可用。请在“技能”中启用网页读取技能，或检查内置技能是否已同步。",
     "This request needs web fetch, but the web_fetch skill is disabled or unavailable. Enable Web fetch in Skills, or "
     "check that built-in skills are synced."}};

const NetworkToolTexts kWeather = {
    {"这个请求需要天气工具，但当前智能体未启用“安全技能”。请启用“安全技能”和“受控联网”后再查询天气。",
     "This request needs the weather tool, but Safe skills are disabled for this agent. Enable Safe skills and "
     "Controlled network to query weather."},
    {"这个请求需要天气工具，但当前智能体未启用“受控联网”。请启用“受控联网”后再查询天气。",
     "This request needs the weather tool, but Controlled network is disabled for this agent. Enable Controlled "
     "network to query weather."},
    {"这个请求需要天气工具，但 weather 技能未启用或不可用。请在“技能”中启用天气技能，或检查内置技能是否已同步。",
     "This request needs the weather tool, but the weather skill is disabled or unavailable. Enable the Weather skill "
     "in Skills, or check that built-in skills are synced."}};

const GapText kBrowserNoSafe = {
    "这个请求需要浏览器/网页搜索，但当前智能体未启用“安全技能”。请先启用“安全技能”，再启用“受控联网”和“浏览器”。",
    "This request needs browser/web search, but Safe skills are disabled for this agent. Enable Safe skills first, then "
    "enable Controlled network and Browser."};
const GapText kBrowserNoSkill = {
    "这个请求需要浏览器/网页搜索，但 browser_automation 技能未启用或不可用。请在“技能”中启用浏览器技能，或检查内置技能是"
    "否已同步。",
    "This request needs browser/web search, but the browser_automation skill is disabled or unavailable. Enable the "
    "Browser skill in Skills, or check that built-in skills are synced."};
const GapText kBrowserOff = {
    "这个请求需要浏览器/网页搜索。当前智能体已启用“受控联网”，但未启用“浏览器”。如果要我使用 Google 搜索或打开网页，请"
    "在智能体能力中开启“浏览器”。",
    "This request needs browser/web search. Controlled network is enabled, but Browser is disabled for this agent. "
    "Enable Browser if you want me to search Google or open webpages."};
const GapText kBrowserNoNetwork = {
    "这个请求需要浏览器/网页搜索，但当前智能体未启用“受控联网”。请启用“受控联网”和“浏览器”后再让我搜索网页。",
    "This request needs browser/web search, but Controlled network is disabled for this agent. Enable Controlled "
    "network and Browser to let me search the web."};
const GapText kWorkspaceWrite = {
    "这个请求需要工作区写入权限。请为当前智能体启用“工作区写入”，并选择工作目录后再生成或导出文件。",
    "This request needs workspace write permission. Enable Workspace write for this agent and choose a workspace "
    "directory before generating or exporting files."};
const GapText kFileRead = {"这个请求需要读取本地文件，但当前智能体未启用“安全技能”。",
                           "This request needs local file access, but Safe skills are disabled for this agent."};
const GapText kShell = {
    "这个请求需要命令行能力。请同时启用“命令行”和“高风险能力”后再执行 shell 命令。",
    "This request needs command-line access. Enable both Command line and High-risk capability for this agent before "
    "running shell commands."};
const GapText kAnyTool = {"这个请求需要调用工具，但当前智能体未启用“安全技能”。",
                          "This request needs a tool, but Safe skills are disabled for this agent."};

std::string network_tool_gap(const NetworkToolTexts& texts, const AgentCapabilities& c, bool is_zh) {
  if (!c.safeSkills) return pick(texts.no_safe, is_zh);
  if (!c.network) return pick(texts.no_network, is_zh);
  return pick(texts.no_skill, is_zh);
}

std::string browser_gap(const AgentCapabilities& c, bool is_zh) {
  if (!c.safeSkills) return pick(kBrowserNoSafe, is_zh);
  if (!c.network) return pick(kBrowserNoNetwork, is_zh);
  return pick(c.browser ? kBrowserNoSkill : kBrowserOff, is_zh);
}

}  // namespace

std::optional<std::string> capability_missing_message(const ToolIntent& intent, const AgentCapabilities& c,
                                                      bool is_zh) {
  // The first of the four web intents decides alone; the others are tried
  // only when none of them is set.
  if (intent.web_search) return network_tool_gap(kWebSearch, c, is_zh);
  if (intent.web_fetch) return network_tool_gap(kWebFetch, c, is_zh);
  if (intent.browser) return browser_gap(c, is_zh);
  if (intent.weather) return network_tool_gap(kWeather, c, is_zh);
  if (intent.filesystem_write && !c.dangerousSkills && !c.workspaceWrite) return pick(kWorkspaceWrite, is_zh);
  if (intent.filesystem_read && !c.safeSkills) return pick(kFileRead, is_zh);
  if (intent.shell && !(c.dangerousSkills && c.shell)) return pick(kShell, is_zh);
  if (intent.any() && !c.safeSkills) return pick(kAnyTool, is_zh);
  return std::nullopt;
}

std::optional<std::string> channel_tools_withheld_message(const ToolIntent& intent, bool is_zh) {
  if (!intent.shell && !intent.filesystem_write && !intent.browser) return std::nullopt;
  return std::string(i18n::lookup(is_zh, "chat.channelToolsWithheld"));
}

}  // namespace chat::generation::request
