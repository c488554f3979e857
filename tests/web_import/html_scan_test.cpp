// The text-level HTML toolkit: conversion to Markdown, element search and
// removal, attribute words and entity decoding.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "web_import/html_scan.h"

namespace {

using namespace web_import::extract::html;

// Output is compared before any tidying, so the leading and trailing line breaks count. A comment
// that is not closed loses just its "<" and its text stays, a "<" without a later ">" is plain
// text, and hr vanishes without a break. Named or numeric entities outside the known set, such as
// &copy;, pass through unchanged.
TEST(HtmlToMarkdown, Snippets) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<br>b", "a\nb"},
      {"a<br/>b<BR>c", "a\nb\nc"},
      {"<h2>Install</h2><p>Run</p>", "\n\n## Install\nRun\n\n"},
      {"<ul><li>one</li><li>two</li></ul>", "\n\n- one\n\n- two\n\n"},
      {"<tr><td>x</td><td>y</td></tr>", "\n | x\n\n | y\n\n"},
      {"<p>a<!-- hidden <b>x</b> -->b</p>", "\nab\n\n"},
      {"a<!-- never closed", "a!-- never closed"},
      {"<!DOCTYPE html><?xml x?>text", "text"},
      {"1 < 2", "1 < 2"},
      {"<a href=\"/x\">link</a><img src=a.png>", "link"},
      {"< /p>x", "x"},
      {"</ p>x", "\n\nx"},
      {"<pre><code>int x;</code></pre>", "\nint x;\n\n"},
      {"<div/>x", "\n\nx"},
      {"<h3/>t", "\n\n### t"},
      {"x<hr>y", "xy"},
      {"Tom &amp;amp; Jerry &lt;3 &#39;hi&#x27; &copy; &#169;", "Tom &amp; Jerry <3 'hi' &copy; &#169;"},
  };
  for (const auto& [html, markdown] : cases) EXPECT_EQ(html_to_markdown(html), markdown) << html;
}

// Decoding the ampersand first turns "&amp;lt;" into "&lt;", which the later step turns into "<".
// Another order would leave "&lt;" behind. The no-break entity becomes an ordinary blank, and the
// numeric form of "<" is left alone.
TEST(DecodeEntities, AmpersandFirstSoEscapedEntitiesCollapse) {
  EXPECT_EQ(decode_entities("&amp;lt;"), "<");
  EXPECT_EQ(decode_entities("a&nbsp;b&quot;"), "a b\"");
  EXPECT_EQ(decode_entities("&#60;"), "&#60;");
}

// Tags match in any case and with attributes. With no closing tag, the rest of the input goes too,
// including the paragraph after the script.
TEST(StripElements, RemovesEveryElementAndCutsAtAnUnclosedOne) {
  EXPECT_EQ(strip_elements("a<script>1</script>b<SCRIPT src=x>2</SCRIPT>c", {"script"}), "abc");
  EXPECT_EQ(strip_elements("a<script>never closed<p>rest", {"script"}), "a");
  EXPECT_EQ(strip_elements("<style>x</style><noscript>y</noscript>z", {"style", "noscript"}), "z");
}

// Results come in the order of their start tags, the outer element before the one inside it, and
// the inner element is also part of the outer one's text.
TEST(FindElements, NestingPrefixNamesAndAnUnterminatedTag) {
  auto nested = find_elements("<div id=1><div>in</div></div>", "div");
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].start_tag, "<div id=1>");
  EXPECT_EQ(nested[0].inner, "<div>in</div>");
  EXPECT_EQ(nested[1].inner, "in");

  // "a" also finds the start tags of longer names such as aside.
  auto links = find_elements("<aside>z</a><a>y</a>", "a");
  // The inner text of the first result ends at the "</a>", although the start tag was aside.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].start_tag, "<aside>");
  EXPECT_EQ(links[0].inner, "z");
  EXPECT_EQ(links[1].inner, "y");

  auto cut = find_elements("<p>one</p><p class=broken", "p");
  // The start tag without a ">" gives no element, but those found before it are kept.
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].inner, "one");
}

// Element by element with find_closing_tag: what the one-pass search must
// agree with on every page within the nesting cap.
std::vector<std::pair<std::string, std::string>> elements_one_by_one(std::string_view html, std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string open = "<" + std::string(name);
  // The closing tag is the name plus "</" and ">", so 6 characters for div. The inner length below
  // relies on that exact form.
  const size_t close_size = name.size() + 3;
  for (size_t pos = 0;;) {
    size_t start = find_ci(html, open, pos);
    if (start == std::string_view::npos) break;
    size_t end = html.find('>', start);
    if (end == std::string_view::npos) break;
    auto after = find_closing_tag(html, name, end + 1);
    // One unclosed element ends the whole search, even if closed ones follow inside it:
    // "<div><div>a</div>" gives no elements at all. The one-pass search must agree with that.
    if (!after) break;
    // The closing tag search returns the position after the tag. For "<div>a</div>" start is 0,
    // end is 4 and after is 12, so the inner part begins at 5 and has 12 - 6 - 4 - 1 = 1
    // character.
    out.emplace_back(html.substr(start, end + 1 - start), html.substr(end + 1, *after - close_size - end - 1));
    // Going on right after the start tag, not after the closing one, is what finds nested
    // elements.
    pos = end + 1;
  }
  return out;
}

TEST(FindElements, OnePassAgreesWithElementByElementSearch) {
  const std::pair<std::string, std::string> cases[] = {
      {"<div><div>a</div>", "div"},                       // the outer one is never closed
      {"</div><div>x</div></div><div>y</div>", "div"},    // stray closing tags
      {"<div a='</div>'>x</div>", "div"},                 // a closing tag inside a start tag
      {"<div><div x='<div'>y</div></div>", "div"},        // a start tag inside a start tag
      {"<div>a</div><div>b", "div"},                      // the last one unclosed
      {"<div>a<div b</div></div>", "div"},                // a start tag without ">"
      {"<DIV>x</Div><div><DIV>y</DIV>z</div>", "div"},    // case
      {"<div><p></div></div><div>z</div>", "div"},        // more closing than opening
      {"<a><abbr>x</a></a><aside>q</a>", "a"},            // prefix names
      {"<section><section></section><section>t</section></section>", "section"},
      {"", "div"},
  };
  for (const auto& [html, name] : cases) {
    std::vector<std::pair<std::string, std::string>> found;
    // The parts are copied into pairs of strings so that both searches can be compared as a whole,
    // order included.
    for (const Element& element : find_elements(html, name)) found.emplace_back(element.start_tag, element.inner);
    EXPECT_EQ(found, elements_one_by_one(html, name)) << html;
  }
}

// An element past the cap gets no entry of its own, but its markup stays in the text of the
// elements around it. The count is the cap plus one for the div that follows the nest.
TEST(FindElements, ElementsNestedPastTheCapAreLeftOut) {
  std::string html;
  for (int i = 0; i < 20000; ++i) html += "<div>";
  html += "core";
  for (int i = 0; i < 20000; ++i) html += "</div>";
  html += "<div>after</div>";
  auto found = find_elements(html, "div");
  ASSERT_EQ(found.size(), kMaxElementNesting + 1);
  // From the whole page come off the outer start tag with 5 characters, its closing tag with 6,
  // and the 16 of "<div>after</div>".
  EXPECT_EQ(found.front().inner.size(), html.size() - 5 - 6 - 16);
  // The deepest element that is kept still begins with the start tag of one that was left out.
  EXPECT_EQ(found[kMaxElementNesting - 1].inner.substr(0, 5), "<div>");
  // Elements after the deep nest are found again, so the depth must be counted back down even for
  // those left out.
  EXPECT_EQ(found.back().inner, "after");
}

TEST(HtmlScan, ManyElementsEntitiesAndUnclosedMarksKeepTheirResults) {
  // Shapes whose handling used to move or rescan the rest of the page once
  // per element; the results must be what the rules say.
  std::string scripts;
  for (int i = 0; i < 20000; ++i) scripts += "k<script>x</script>";
  EXPECT_EQ(strip_elements(scripts, {"script"}), std::string(20000, 'k'));
  std::string noise;
  for (int i = 0; i < 20000; ++i) noise += "k<div class=\"share\">s</div>";
  EXPECT_EQ(strip_noise_containers(noise), std::string(20000, 'k'));
  std::string entities;
  for (int i = 0; i < 20000; ++i) entities += "&amp;lt;";
  EXPECT_EQ(decode_entities(entities), std::string(20000, '<'));
  std::string opens(20000, '<');
  // With no ">" anywhere, the marks stay as text. Once "b>" follows in the next check, the whole
  // run up to the ">" is taken as one tag and just x remains.
  EXPECT_EQ(html_to_markdown(opens), opens);
  EXPECT_EQ(html_to_markdown(opens + "b>x"), "x");
  std::string comments;
  for (int i = 0; i < 20000; ++i) comments += "<!--";
  // Each unclosed comment mark loses its "<" and keeps "!--", so 20000 marks leave three
  // characters apiece.
  EXPECT_EQ(html_to_markdown(comments).size(), 20000u * 3);
}

TEST(FindClosingTag, CountsNestedStartTags) {
  std::string html = "<div><div>x</div></div>tail";
  // The search starts at 5, behind the outer start tag, and returns the position just after the
  // matching closing tag: 23 of 27 characters, with "tail" remaining.
  EXPECT_EQ(find_closing_tag(html, "div", 5), html.size() - 4);
  EXPECT_FALSE(find_closing_tag("<div><div>x</div>", "div", 5).has_value());
  // A nested start tag ends at the first ">", even one past a closing tag.
  std::string quoted = "<div><div x='</div>'>in</div></div>t";
  // The closing tag inside the attribute is swallowed by the nested start tag and does not lower
  // the depth. The name given in capitals matches the lower-case tags.
  EXPECT_EQ(find_closing_tag(quoted, "DIV", 5), quoted.size() - 1);
}

// Words are compared whole and without regard to case, in either kind of quotes, so post does not
// match post-body. The id attribute is searched as well as the class.
TEST(HasAttributeToken, QuotedWordsOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"<div class=\"post-body sidebar\">", true},  // sidebar
      {"<div class=sidebar>", false},
      {"<div class='SideBar'>", true},
      {"<div class=\"sidebar-x\">", false},
  };
  for (const auto& [tag, holds] : cases) EXPECT_EQ(has_attribute_token(tag, "sidebar"), holds) << tag;
  EXPECT_FALSE(has_attribute_token("<div class=\"post-body\">", "post"));
  EXPECT_TRUE(has_attribute_token("<div id='main'>", "main"));
  EXPECT_FALSE(has_attribute_token("<div class=\"markdown-body-x\">", "markdown-body"));
}

// The word content in the same class list outweighs sidebar and keeps the block. A noise block
// takes its nested elements with it, one that is not closed takes the rest of the page, and noise
// inside a kept block is still removed.
TEST(StripNoiseContainers, NoiseGoesUnlessAContentWordProtects) {
  EXPECT_EQ(strip_noise_containers("a<div class=\"sidebar\">menu<div>x</div></div>b"), "ab");
  EXPECT_EQ(strip_noise_containers("<div class=\"content sidebar\">keep</div>"),
            "<div class=\"content sidebar\">keep</div>");
  EXPECT_EQ(strip_noise_containers("a<section id=\"comments\">c</section>b"), "ab");
  EXPECT_EQ(strip_noise_containers("a<div class=\"sidebar\">never closed"), "a");
  EXPECT_EQ(strip_noise_containers("<div>k<div class=\"share\">s</div>k</div>"), "<div>kk</div>");
  EXPECT_EQ(strip_noise_containers("<div>k</div><div class=\"nav\">x</div><div class=\"ad share\">y</div>z"
                                   "<nav class=\"toolbar\">t</nav>"),
            "<div>k</div>z");
}

// Counting goes on after each hit, so five line breaks hold two pairs with one left over. The
// search for "<p" ignores case and also counts the start of pre, which makes 3.
TEST(LongestElementAndCounts, LaterWinsTiesAndCountsDoNotOverlap) {
  EXPECT_EQ(longest_element("<main>ab</main><main>cd</main>", "main"), "cd");
  EXPECT_FALSE(longest_element("<p>x</p>", "main").has_value());
  EXPECT_EQ(count_occurrences("<P>a<p>b<pre>", "<p"), 3u);
  EXPECT_EQ(count_occurrences("\n\n\n\n\n", "\n\n"), 2u);
}

}  // namespace
