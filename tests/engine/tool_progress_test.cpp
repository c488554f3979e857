// What the user sees while a tool runs: the action line from the call's
// arguments and the one-line result summary.
#include <gtest/gtest.h>

#include "chat/tool_progress.h"

namespace {

using chat::tools::call::summarize_text;
using chat::tools::call::tool_progress_label;

TEST(ToolProgressLabel, ActionLinesFromTheArguments) {
  struct Case {
    const char* name;
    const char* arguments;
    bool zh;
    const char* label;
  };
  const Case cases[] = {
      {"weather", R"({"location":" Paris "})", false, "Check weather for  Paris "},
      {"weather", R"({"location":7})", false, "Check weather"},
      {"weather", R"({"location":"北京"})", true, "查询 北京 的天气"},
      {"web_search", R"({"query":"rust"})", false, "Search rust with bing"},
      {"web_search", R"({"provider":"google"})", true, "使用 google 搜索 网页"},
      {"shell_command", R"({"command":"ls","args":["-l",3,"/tmp"]})", false, "Run command ls -l /tmp"},
      {"shell_command", R"({"args":[]})", true, "执行命令 命令"},
      {"filesystem_read", R"({"action":"list","path":"docs"})", false, "List directory docs"},
      {"filesystem_read", R"({})", true, "读取文件 目标路径"},
      {"filesystem_write", R"({"action":"mkdir","path":"out"})", false, "Create directory out"},
      {"knowledge_search", R"({"query":"refunds"})", false, "Search \"refunds\""},
      {"knowledge_search", R"({"query":"退款"})", true, "搜索「退款」"},
      {"browser_automation", R"({"url":"https://a.test"})", false, "Open page https://a.test"},
      {"browser_automation", R"({"action":"open_external"})", true, "在可见浏览器中打开 网页"},
      {"calculator", R"(["1+1"])", false, "Calculate expression"},  // not an object: every key absent
      {"calculator", "{not json", true, "准备参数"},
      {"datetime", "{}", false, "Read current time"},
      {"my_script", "{}", false, "Run local capability"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_progress_label(c.name, c.arguments, c.zh), c.label) << c.arguments;
}

TEST(ToolProgressSummary, WordsJoinedAndCutByCharacters) {
  EXPECT_EQ(summarize_text("  a\n\tb   c  "), "a b c");
  std::string long_text;
  for (int n = 0; n < 300; ++n) long_text += "字 ";
  std::string summary = summarize_text(long_text);
  EXPECT_EQ(summary.size(), 110u * 3 + 110u);  // 220 characters: 110 words and the spaces between and after
}

}  // namespace
