// Keyword routing: intent flags from texts, the capability filter, scoring
// and selection of at most five tools, the hint and the capability texts.
#include <gtest/gtest.h>

#include "chat/routing.h"

namespace {

using namespace chat::generation::request;
using skills::SkillRecord;

// Exercises keyword routing with direct calls on hand-built values: no database, provider or model
// takes part. Most tests turn a text into a ToolIntent with detect_tool_intent and hand it, with
// skill records or capabilities, to the selection, hint or message function being checked. The
// tests share no state, so they can run in any order. The small builders keep the case tables to
// one line per case, and an argument left out of them means a safe builtin skill without a
// description.
SkillRecord skill(std::string name, std::string permission = "safe", std::string handler = "builtin",
                  std::string description = "") {
  SkillRecord record;
  // The id is copied from the name before the next line moves it away; in the other order the id
  // would be built from a moved-from string.
  record.id = "skill_" + name;
  record.name = std::move(name);
  record.permissionLevel = std::move(permission);
  record.handlerType = std::move(handler);
  record.description = std::move(description);
  record.enabled = true;
  return record;
}

std::vector<std::string> names(const std::vector<SkillRecord>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name);
  return out;
}

// Writes the raised flags in the fixed order of the add calls, joined by single spaces, so
// expected strings must use that order and "" means no flag at all. A flag added to ToolIntent
// goes unnoticed by the case table until it gets an add call here.
std::string set_flags(const ToolIntent& i) {
  std::string out;
  auto add = [&](bool flag, const char* name) {
    if (flag) out += std::string(out.empty() ? "" : " ") + name;
  };
  add(i.browser, "browser");
  add(i.calculator, "calculator");
  add(i.datetime, "datetime");
  add(i.filesystem_read, "filesystem_read");
  add(i.filesystem_write, "filesystem_write");
  add(i.knowledge, "knowledge");
  add(i.presentation, "presentation");
  add(i.shell, "shell");
  add(i.mcp, "mcp");
  add(i.weather, "weather");
  add(i.web_fetch, "web_fetch");
  add(i.web_search, "web_search");
  add(i.news_research, "news_research");
  return out;
}

// The arguments are positional bools, so their order matters: caps(true, true, false, true, false)
// is safe, network and shell without dangerous skills. Knowledge is the one capability that is on
// unless a case turns it off.
AgentCapabilities caps(bool safe, bool network, bool browser = false, bool shell = false, bool dangerous = false,
                       bool workspace = false, bool knowledge = true) {
  AgentCapabilities c;
  c.safeSkills = safe;
  c.network = network;
  c.browser = browser;
  c.shell = shell;
  c.dangerousSkills = dangerous;
  c.workspaceWrite = workspace;
  c.knowledge = knowledge;
  return c;
}

TEST(ToolIntentDetection, FlagsFollowTheKeywordRules) {
  struct Case {
    const char* text;
    const char* flags;
  };
  // Several rows come in pairs that show which rule wins. An operator makes arithmetic, so "12+30"
  // raises calculator and "12 30" nothing. A URL turns the "函数在哪" question from mcp into
  // web_fetch, while opening a URL for a screenshot raises browser and not web_fetch. The word 新闻
  // alone raises nothing; with a search and a wish to have it sorted it raises three flags.
  const Case cases[] = {
      {"https://github.com/a/b 总结一下这个项目", "web_fetch"},
      {"打开 https://example.com 然后截图", "browser"},
      {"帮我搜一下最新新闻并整理", "web_fetch web_search news_research"},
      {"新闻", ""},
      {"12+30 等于多少", "calculator"},
      {"12 30", ""},
      {"函数在哪 https://example.com/code", "web_fetch"},
      {"函数在哪定义", "mcp"},
      {"帮我做成PPT", "filesystem_write presentation"},
      {"  今天天气怎么样  ", "weather"},
      {"Run GIT status in the terminal", "shell"},
      {"用知识库回答", "knowledge"},
      {"打开浏览器看看", "browser"},
      {"写入文件 notes.md", "filesystem_read filesystem_write"},
      {"现在几点", "datetime"},
  };
  for (const auto& c : cases) EXPECT_EQ(set_flags(detect_tool_intent(c.text)), c.flags) << c.text;
}

TEST(ToolIntentDetection, NewsAloneDoesNotCountAndDebugFormNamesEveryFlag) {
  // The flag is set by hand because detection of the bare word 新闻 leaves it unset. any() must
  // ignore it, so code that asks any() first sees no intent here.
  ToolIntent news_only;
  news_only.news_research = true;
  EXPECT_FALSE(news_only.any());
  // The whole text is compared, so renaming, reordering or adding a flag shows up here. The order
  // is the one set_flags uses.
  EXPECT_EQ(ToolIntent{}.debug(),
            "ToolIntent { browser: false, calculator: false, datetime: false, filesystem_read: false, "
            "filesystem_write: false, knowledge: false, presentation: false, shell: false, mcp: false, "
            "weather: false, web_fetch: false, web_search: false, news_research: false }");
}

TEST(CapabilityFilter, NamedToolsFollowTheirFlagsAndOthersTheirPermission) {
  struct Case {
    SkillRecord skill;
    AgentCapabilities caps;
    bool kept;
  };
  // The first eight rows are tools known by name: weather passes although marked dangerous,
  // shell_command needs both shell and dangerous skills, and knowledge_search needs knowledge
  // although marked safe. The others go by permission: read_only needs safe skills, and
  // workspace_write passes with dangerous skills on even when workspace writing is off. A disabled
  // skill is dropped with every capability on.
  const Case cases[] = {
      {skill("weather", "dangerous"), caps(true, true), true},  // permission not consulted
      {skill("web_search", "network"), caps(true, false), false},
      {skill("shell_command", "dangerous"), caps(true, true, false, true, false), false},
      {skill("shell_command", "dangerous"), caps(true, true, false, true, true), true},
      {skill("browser_automation", "network"), caps(true, true, false), false},
      {skill("browser_automation", "network"), caps(true, true, true), true},
      {skill("knowledge_search", "safe"), caps(true, true, false, false, false, false, false), false},
      {skill("knowledge_search", "safe"), caps(true, true), true},
      {skill("notes", "read_only"), caps(false, true), false},
      {skill("notes", "network"), caps(true, false), false},
      {skill("rm", "dangerous"), caps(true, true, false, true, false), false},
      {skill("writer", "workspace_write"), caps(true, true, false, false, true, false), true},
      {skill("writer", "workspace_write"), caps(true, true), false},
      {skill("odd", "disabled"), caps(true, true, true, true, true, true), false},
  };
  for (const auto& c : cases) {
    // One skill goes in per case, so a size of 1 means kept and 0 means dropped.
    auto kept = filter_skills_by_capabilities({c.skill}, c.caps);
    EXPECT_EQ(kept.size() == 1, c.kept) << c.skill.name << " / " << c.skill.permissionLevel;
  }
}

TEST(RoutedSkillSelection, BestFiveByScoreThenNameAndNarrowedForWebAndWeather) {
  // Six equally scored file tools: the sixth by name is dropped.
  std::vector<SkillRecord> files;
  // The names go in backwards, so the sorted result below cannot come from the input order; f_file
  // is first in and still the one cut.
  for (const char* name : {"f_file", "e_file", "d_file", "c_file", "b_file", "a_file"}) files.push_back(skill(name));
  EXPECT_EQ(names(select_routed_skills(files, detect_tool_intent("读取文件 a.txt"))),
            (std::vector<std::string>{"a_file", "b_file", "c_file", "d_file", "e_file"}));

  // A pure fetch keeps only the web tools, whatever else scored.
  std::vector<SkillRecord> web = {skill("browser_automation", "network", "builtin", "web browser"),
                                  skill("web_fetch", "network"), skill("web_search", "network", "builtin", "fetch"),
                                  skill("site_reader", "safe", "command", "reads a url")};
  // browser_automation and site_reader describe themselves with words such as web and url, yet
  // both are left out, which leaves two results although five would fit.
  EXPECT_EQ(names(select_routed_skills(web, detect_tool_intent("总结 https://example.com"))),
            (std::vector<std::string>{"web_fetch", "web_search"}));

  // Weather alone routes only "weather"; without it, nothing.
  std::vector<SkillRecord> weather = {skill("forecast_helper", "safe", "command", "weather data"), skill("weather")};
  // forecast_helper has "weather" in its description, but for this intent a description match is
  // not enough: the skill's name decides.
  EXPECT_EQ(names(select_routed_skills(weather, detect_tool_intent("明天会下雨吗"))),
            (std::vector<std::string>{"weather"}));
  EXPECT_TRUE(select_routed_skills({weather[0]}, detect_tool_intent("明天会下雨吗")).empty());

  // No intent, or no callable skill: nothing routed.
  EXPECT_TRUE(select_routed_skills(files, detect_tool_intent("写一首关于秋天的诗")).empty());
  EXPECT_TRUE(select_routed_skills({}, detect_tool_intent("读取文件 a.txt")).empty());
}

TEST(RoutedSkillSelection, PreferredNamesOutrankKeywordMatchesAndMcpToolsJoinOnCodeQuestions) {
  // The result is a list of score and skill pairs, best first. calculator gets 120 + 65 = 185,
  // while numbers, which is not a preferred name, gets the 65 alone.
  auto scored = route_skills_by_intent({skill("calculator"), skill("numbers", "safe", "command", "calculate sums")},
                                       detect_tool_intent("计算 3+4"));
  // ASSERT rather than EXPECT: the lines below index the list and must not run when it is shorter.
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].first, 120 + 65);  // first preferred name plus its keyword bonus
  EXPECT_EQ(scored[1].first, 65);

  // Both skills have the same handler, permission and empty description, so the gap of 155 - 85 =
  // 70 comes from the name codegraph_search.
  auto mcp = route_skills_by_intent({skill("codegraph_search", "read_only", "mcp"), skill("other_tool", "read_only", "mcp")},
                                    detect_tool_intent("谁调用了这个函数"));
  ASSERT_EQ(mcp.size(), 2u);
  EXPECT_EQ(mcp[0].first, 155);
  EXPECT_EQ(mcp[1].first, 85);
}

TEST(BoundKnowledgeSkills, JoinOnlyForKnowledgeOrCodeAndKeepTheLimit) {
  // routed already holds five skills and one of them is kb_lookup, so the call must neither repeat
  // that one nor add kb_extra as a sixth.
  std::vector<SkillRecord> bound = {skill("kb_lookup", "read_only", "mcp"), skill("kb_extra", "read_only", "mcp")};
  std::vector<SkillRecord> routed = {skill("a"), skill("b"), skill("c"), skill("d"), skill("kb_lookup", "read_only", "mcp")};
  add_bound_knowledge_skills(routed, bound, detect_tool_intent("根据文档回答"));
  EXPECT_EQ(names(routed), (std::vector<std::string>{"a", "b", "c", "d", "kb_lookup"}));

  std::vector<SkillRecord> none;
  // A poem needs neither knowledge nor code, so nothing joins. The same vector goes into the next
  // call, whose expected result relies on it still being empty.
  add_bound_knowledge_skills(none, bound, detect_tool_intent("写一首诗"));
  EXPECT_TRUE(none.empty());
  add_bound_knowledge_skills(none, bound, detect_tool_intent("根据文档回答"));
  // Starting from an empty list, the bound skills join in the order they were bound in.
  EXPECT_EQ(names(none), (std::vector<std::string>{"kb_lookup", "kb_extra"}));
}

TEST(RoutingHint, NamesTheMatchedIntentsWithTheTrimmedRequest) {
  const std::string news = "  搜索最新新闻并整理  ";
  auto hint = routing_hint(detect_tool_intent(news), {skill("web_search", "network")}, news);
  ASSERT_TRUE(hint.has_value());
  EXPECT_TRUE(hint->starts_with("本地技能路由提示：本轮命中新闻/最新信息整理意图。"));
  // A very similar text in the detection table raises web_fetch and web_search along with news.
  // The hint gives only the news sentence for such a request, not the search and URL ones as well.
  EXPECT_EQ(hint->find("本轮命中网页搜索意图"), std::string::npos);
  EXPECT_EQ(hint->find("本轮命中明确 URL"), std::string::npos);
  EXPECT_TRUE(hint->ends_with("\n用户原始请求：搜索最新新闻并整理"));

  // A presentation request also raises filesystem_write, so both sentences appear, the file one on
  // a line of its own. The empty skill list shows that the hint depends on the intent and not on a
  // routed skill.
  auto files = routing_hint(detect_tool_intent("做成ppt"), {}, "做成ppt");
  ASSERT_TRUE(files.has_value());
  EXPECT_NE(files->find("本轮命中演示文稿意图"), std::string::npos);
  EXPECT_NE(files->find("\n本轮命中文件意图"), std::string::npos);

  EXPECT_FALSE(routing_hint(detect_tool_intent("你好"), {}, "你好").has_value());
}

// When the agent has callable skills but none goes to the model, the step
// says why: a message without any tool keyword is plain conversation, one
// that asks for an MCP tool the agent does not have says so, and one whose
// tools the agent lacks says nothing matched. Each in both languages.
TEST(UnroutedDetail, SaysTheCauseInTheTurnsLanguage) {
  // The cases hold pointers to these two lists, so the lists must outlive the table. Their sizes,
  // 3 and 1, are the counts in the expected texts.
  const std::vector<SkillRecord> builtins = {skill("calculator"), skill("datetime"), skill("web_search", "network")};
  const std::vector<SkillRecord> web_only = {skill("web_search", "network")};
  struct Case {
    const char* text;
    const std::vector<SkillRecord>* callable;
    bool zh;
    const char* expected;
  };
  // The intent picks the cause. "What is 12 + 30?" does ask for a tool, but web_only has no
  // calculator, so the text says nothing matched instead of calling it plain chat.
  const Case cases[] = {
      {"Tell me a story", &builtins, false,
       "Local routing identified this as chat, writing, or analysis, so model tool selection skipped 3 callable "
       "skills."},
      {"给我讲个故事", &web_only, true, "本地判断为纯聊天、写作或分析任务，已跳过 1 个可调用技能的模型决策"},
      {"Use the MCP echo tool", &builtins, false,
       "This message asks for an MCP tool, but this agent has no callable MCP tool: a server's tools join the skills "
       "once the server is on and has been tested or refreshed."},
      {"用 mcp 工具回显", &builtins, true,
       "这条消息需要 MCP 工具，但当前智能体没有可调用的 MCP 工具：MCP 服务器开启并测试或刷新工具后，它的工具才会加入技能。"},
      {"What is 12 + 30?", &web_only, false,
       "No callable skill matches what this message asks for, so it is answered without tools (1 callable skills)."},
      {"计算 12 + 30", &web_only, true, "可调用技能中没有与这条消息相符的技能，本轮不使用工具，直接回答（可调用技能 1 个）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unrouted_detail(detect_tool_intent(c.text), *c.callable, c.zh), c.expected);
  }
}

TEST(CapabilityGap, TheFirstWebIntentDecidesThenTheOtherRowsInOrder) {
  struct Case {
    const char* text;
    AgentCapabilities caps;
    bool zh;
    std::optional<std::string> starts;
  };
  // An empty starts means no message is due. With safe skills and network both off, the search row
  // names safe skills, so that check comes first. With both on, it names the web_search skill
  // itself. The command row has shell on but dangerous skills off and still gets a message, while
  // the poem gets none even with both of its switches off.
  const Case cases[] = {
      {"搜索 rust 教程", caps(false, false), false, "This request needs web search, but Safe skills are disabled"},
      {"搜索 rust 教程", caps(true, true), true, "这个请求需要网页搜索，但 web_search 技能未启用或不可用。"},
      {"打开浏览器", caps(true, true, false), false, "This request needs browser/web search. Controlled network is enabled"},
      {"打开浏览器", caps(true, false), false, "This request needs browser/web search, but Controlled network is disabled"},
      {"明天下雨吗", caps(true, false), true, "这个请求需要天气工具，但当前智能体未启用“受控联网”。"},
      {"保存到 a.txt", caps(true, true), true, "这个请求需要工作区写入权限。"},
      {"保存到 a.txt", caps(true, true, false, false, false, true), true, std::nullopt},
      {"运行命令 ls", caps(true, true, false, true, false), false, "This request needs command-line access."},
      {"现在几点", caps(false, true), false, "This request needs a tool, but Safe skills are disabled"},
      {"现在几点", caps(true, true), false, std::nullopt},
      {"写一首诗", caps(false, false), false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto text = capability_missing_message(detect_tool_intent(c.text), c.caps, c.zh);
    // Stops the test when only one side has a value, so *c.starts is read only when it is set.
    // Only the opening is compared, which leaves the rest of the wording free to change.
    ASSERT_EQ(text.has_value(), c.starts.has_value()) << c.text;
    if (text) {
      EXPECT_TRUE(text->starts_with(*c.starts)) << c.text << " -> " << *text;
    }
  }
}

}  // namespace
