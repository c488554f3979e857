#include "skills/builtins/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using skills::builtins::page_text;

TEST(PageText, HtmlSnippets) {
  struct Case {
    std::string html;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<p>Hello <b>world</b></p>", "Hello world"},  // a tag after a space breaks no line
      {"<p>Hello</p><p>world</p>", "Hello\nworld"},
      {"x<br>y", "x\ny"},
      {"<p>x</p><p> </p><p>y</p>", "x\ny"},  // a paragraph of one space adds no line
      {"&lt;b&gt;", "<b>"},                   // a decoded "<" is text, not a tag
      {"a&nbsp; \t b", "a b"},                // unknown entities are spaces that fold
      {"a&copy;b", "a b"},
      {"a&;b", "a b"},
      {"&quot;q&quot; &apos;a&#39; &amp;lt;", "\"q\" 'a' &lt;"},
      {"a &amp", "a &"},                        // an entity cut by the end still counts
      {"a&abcdefghijklmnopq;b", "a opq;b"},     // a name past 12 bytes is given up, its next char dropped
      {"<a href=\"x&amp;y\">link</a>", "link"}, // entities inside tags are skipped with the tag
      {"<script>var a = 1;</script>", "var a = 1;"},
      {"http://example.com<br>Http stays<br>https<br>htt", "Http stays\nhtt"},
      {"JavaScript:<br>javascript: void", "javascript: void"},
      {"  \n\t <div>\u3000 </div>\u00a0", ""},
      {"one\r\ntwo", "one two"},
      {"北京<br>欢迎你", "北京\n欢迎你"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(page_text(c.html, 8000), c.text);
  }
}

TEST(PageText, StopsAtTheLimit) {
  // The limit counts bytes while reading and characters at the end: a
  // multi-byte character that crosses the limit ends the reading.
  EXPECT_EQ(page_text("abcdef", 3), "abc");
  EXPECT_EQ(page_text("北京欢迎你", 2), "北");
  EXPECT_EQ(page_text("北京欢迎你", 4), "北京");

  std::string long_page;
  for (int i = 0; i < 130; ++i) long_page += "<p>line " + std::to_string(i) + "</p>";
  std::string text = page_text(long_page, 100000);
  EXPECT_TRUE(text.starts_with("line 0\nline 1\n"));
  EXPECT_TRUE(text.ends_with("\nline 119")) << text.substr(text.size() - 40);
}

}  // namespace
