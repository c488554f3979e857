// The line tidy, titles from URLs and headings, and URL handling.
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "web_import/fetched.h"
#include "web_import/page_fetch.h"

namespace {

using namespace web_import;
using namespace web_import::extract::html;

// Lines are trimmed one by one, and a run of blank lines shrinks to one. Dropping the JAVASCRIPT
// line in the fourth case leaves two blank lines together, which must still collapse to one. A
// line that merely contains the word stays, and the trim covers ideographic and no-break spaces
// too.
TEST(TidyText, BlankRunsJavascriptLinesAndTrim) {
  const std::pair<std::string, std::string> cases[] = {
      {"Hello\n\n\n\nworld", "Hello\n\nworld"},
      {"\n\n  Hello  \r\n\tworld \n\n", "Hello\nworld"},
      {"a\nEnable JavaScript\n\nb", "a\n\nb"},
      {"a\n\nJAVASCRIPT\n\nb", "a\n\nb"},
      {"javascript is fun", "javascript is fun"},
      {"\u3000x\u00a0", "x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tidy_text(in), out) << in;
}

// Dashes and underscores in the last path piece become spaces. When nothing readable is left, as
// with "--", the whole input comes back. Percent escapes and file endings stay as written.
TEST(TitleFromUrl, LastPieceOrTheTextItself) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://e.com/docs/getting_started-guide/", "getting started guide"},
      {"https://e.com/", "https://e.com/"},
      {"https://e.com/a/--/", "https://e.com/a/--/"},
      {"https://e.com/a/%E4%B8%AD.md", "%E4%B8%AD.md"},
      {"not a url", "not a url"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(title_from_url(in), out) << in;
}

TEST(TextContent, FirstHashHeadingOrTheUrl) {
  auto url = Url::parse("https://e.com/docs/getting_started-guide/").value();
  // The level-two line is passed over and the level-one heading is trimmed, so the title heading
  // need not open the text.
  FetchedResponse with_heading{url, "text/markdown", "intro\n## Sub\n#  Getting Started \nbody", 200, url};
  ExtractedContent content = text_content(with_heading);
  EXPECT_EQ(content.title, "Getting Started");
  EXPECT_EQ(content.extractor, "text/raw");
  EXPECT_FLOAT_EQ(content.confidence, 0.88f);
  FetchedResponse second_level{url, "text/markdown", "## Only\ntext", 200, url};
  EXPECT_EQ(text_content(second_level).title, "getting started guide");
  // Repeated hash marks are stripped as well, giving Twice rather than "# Twice".
  FetchedResponse repeated{url, "text/plain", "# # Twice", 200, url};
  EXPECT_EQ(text_content(repeated).title, "Twice");
}

// A no-break space parts words just as a blank does, so a, b, c and d make 4.
TEST(WordCount, RunsOfNonWhiteSpace) {
  EXPECT_EQ(word_count("a  b\tc\u00a0d"), 4u);
  EXPECT_EQ(word_count("  "), 0u);
}

// Scheme and host are lowered, port 80 is dropped for http while 8443 stays for https, and an
// empty path becomes a slash.
TEST(UrlParse, SerialisationAndErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"http://e.com:80/a?b#c", "http://e.com/a?b#c"},
      {"https://e.com:8443/a b", "https://e.com:8443/a%20b"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
  };
  for (const auto& [in, out] : cases) {
    auto url = Url::parse(in);
    // ASSERT leaves the test before the dereference below, and the message that calls error() is
    // built only on failure.
    ASSERT_TRUE(url.ok()) << in << ": " << url.error();
    EXPECT_EQ(url->serialized(), out);
  }
  EXPECT_EQ(Url::parse("http://[::1]:8080/x")->host(), "[::1]");
  EXPECT_EQ(Url::parse("example.com").error(), "relative URL without a base");
  EXPECT_FALSE(Url::parse("http://").ok());
}

// A relative path replaces the last piece of the base path, so next lands beside intro, and ../up
// also drops guide. A lone query replaces x=1, while a lone fragment keeps it.
TEST(UrlResolve, ReferencesAgainstABase) {
  auto base = Url::parse("https://e.com/docs/guide/intro?x=1").value();
  const std::pair<std::string, std::string> cases[] = {
      {"/top", "https://e.com/top"},
      {"next", "https://e.com/docs/guide/next"},
      {"../up", "https://e.com/docs/up"},
      {"?q=2", "https://e.com/docs/guide/intro?q=2"},
      {"#frag", "https://e.com/docs/guide/intro?x=1#frag"},
      {"//other.org/p", "https://other.org/p"},
      {"mailto:a@b.c", "mailto:a@b.c"},
  };
  for (const auto& [ref, out] : cases) {
    auto resolved = base.resolve(ref);
    ASSERT_TRUE(resolved.has_value()) << ref;
    EXPECT_EQ(resolved->serialized(), out) << ref;
  }
}

}  // namespace
