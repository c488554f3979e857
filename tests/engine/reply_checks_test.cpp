// The checks on a decision reply without tool calls, as a table of replies,
// offered tools, earlier results and whether the one retry is used.
#include <gtest/gtest.h>

#include "chat/reply_checks.h"

namespace {

using chat::tools::call::classify_reply;
using chat::tools::call::ReplyVerdict;
using chat::tools::call::SuccessfulToolResult;

TEST(ReplyChecks, FirstFiringCheckDecidesRetryOrRefusal) {
  const std::vector<std::string> with_write = {"filesystem_write", "web_search"};
  const std::vector<std::string> search_only = {"web_search"};
  const std::vector<SuccessfulToolResult> none;
  const std::vector<SuccessfulToolResult> wrote = {{"filesystem_write", "ok"}};
  const std::vector<SuccessfulToolResult> screenshot = {{"browser_automation", "Screenshot saved to a.png"}};
  const std::vector<SuccessfulToolResult> searched = {{"web_search", "results"}};
  const std::vector<SuccessfulToolResult> slides = {{"pptx_generate", "Exported deck"}};
  const std::string long_tail(300, 'x');

  struct Case {
    std::string reply;
    std::vector<std::string> offered;
    std::vector<SuccessfulToolResult> results;
    bool retry_used;
    ReplyVerdict verdict;
  };
  const Case cases[] = {
      // file claims: covered by a write, a screenshot or an exported artifact
      {"已保存到 notes.md", with_write, wrote, false, ReplyVerdict::Accept},
      {"已保存到 notes.md", with_write, none, false, ReplyVerdict::FileRetry},
      {"已保存到 notes.md", with_write, none, true, ReplyVerdict::FileRefusal},
      {"已保存到 notes.md", search_only, none, false, ReplyVerdict::FileRefusal},
      {"文件已保存", with_write, screenshot, false, ReplyVerdict::Accept},
      {"文件已保存", with_write, searched, false, ReplyVerdict::FileRetry},
      {"Saved the slides to deck.md", with_write, slides, false, ReplyVerdict::Accept},
      // fake calls name an offered tool (any case) and claim to act
      {"Calling WEB_SEARCH now", search_only, none, false, ReplyVerdict::ToolRetry},
      {"Calling the search tool now", search_only, none, false, ReplyVerdict::Accept},
      {"web_search <tool_call>", search_only, none, true, ReplyVerdict::ToolRefusal},
      // pending text: a phrase, an intent word, at most 260 characters
      {"请稍候，我来搜索", search_only, none, false, ReplyVerdict::ToolRetry},
      {"请稍候，我来搜索" + long_tail, search_only, none, false, ReplyVerdict::Accept},
      {"请 稍 候 ， 正 在 检 索", search_only, none, false, ReplyVerdict::ToolRetry},
      {"Please   wait, searching", search_only, none, false, ReplyVerdict::Accept},
      {"Let me search the web", search_only, none, true, ReplyVerdict::ToolRefusal},
      {"", search_only, none, false, ReplyVerdict::Accept},
      {"The answer is 42.", with_write, none, false, ReplyVerdict::Accept},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_reply(c.reply, c.offered, c.results, c.retry_used), c.verdict) << c.reply;
  }
}

TEST(ReplyChecks, PendingTextLimitCountsCharactersNotBytes) {
  // 260 Chinese characters are 780 bytes and still count as a short reply.
  std::string text = "请稍候，正在搜索";
  for (int n = 0; n < 252; ++n) text += "好";
  EXPECT_EQ(classify_reply(text, {"web_search"}, {}, false), ReplyVerdict::ToolRetry);
  EXPECT_EQ(classify_reply(text + "好", {"web_search"}, {}, false), ReplyVerdict::Accept);
}

}  // namespace
