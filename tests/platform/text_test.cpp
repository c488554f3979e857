#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

struct TrimCase {
  const char* input;
  const char* expected;
};

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const TrimCase cases[] = {
      {"  abc  ", "abc"},
      {"\t\n abc\r\n", "abc"},
      {"\u3000全角\u3000", "全角"},          // ideographic space
      {"\u00a0nbsp\u2003", "nbsp"},          // no-break and em space
      {"\u200bzero-width", "\u200bzero-width"},  // U+200B is not White_Space
      {"", ""},
      {"   ", ""},
      {"a b", "a b"},
      {"x\u3000 \t", "x"},                   // wide space behind ASCII ones
      {"ab\u2003c \u00a0 ", "ab\u2003c"},
      {"a\xE4 ", "a\xE4"},                   // a cut sequence is no space
  };
  for (const auto& c : cases) EXPECT_EQ(text::trim(c.input), c.expected) << c.input;
}

TEST(Text, CountsAndCutsByCharacters) {
  EXPECT_EQ(text::char_count("héllo"), 5u);
  EXPECT_EQ(text::char_count("你好，世界"), 5u);
  EXPECT_EQ(text::char_count("😀x"), 2u);
  EXPECT_EQ(text::take_chars("你好世界", 2), "你好");
  EXPECT_EQ(text::take_chars("ab", 10), "ab");
}

TEST(Text, InvalidBytesBecomeOneReplacementPerMaximalSubpart) {
  EXPECT_TRUE(text::is_valid_utf8("plain \xEF\xBF\xBD ok"));
  EXPECT_FALSE(text::is_valid_utf8("bad \xFF"));
  EXPECT_EQ(text::to_valid_utf8("a\xFF" "b"), "a\uFFFD" "b");
  // A truncated three-byte sequence is one maximal subpart.
  EXPECT_EQ(text::to_valid_utf8("a\xE4\xBD" "b"), "a\uFFFD" "b");
  // An overlong encoding is invalid byte by byte.
  EXPECT_EQ(text::to_valid_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
  // A surrogate encoded in UTF-8 is invalid.
  EXPECT_EQ(text::to_valid_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
}

}  // namespace
