// Choosing the readable part of an HTML page: candidates, rating, titles,
// the embedded README and the empty result.
#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "web_import/html_extract.h"

namespace {

using namespace web_import::extract::html;

// One parsed URL fills both address fields, as if no redirect took place. The default address
// matters to tests without a title, which then expect "getting started".
FetchedResponse response(std::string body, const std::string& url = "https://example.com/docs/getting_started") {
  web_import::Url parsed = web_import::Url::parse(url).value();
  return FetchedResponse{parsed, "text/html", std::move(body), 200, parsed};
}

// The length matters to the rating: 40 words hold 10 times 5 plus 30 times 6, so 230 characters
// without the blanks, and 30 words hold 170. The first lies above the step at 180 and the second
// below it.
std::string words(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "word" + std::to_string(i) + " ";
  return out;
}

std::string page(const std::string& body, const std::string& title = "Guide") {
  return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// Equal text gives the candidates the same length factor, so the base confidence decides. The
// readability cases show where the markers stop matching: a longer class name, a class without
// quotes, and a role in single quotes.
TEST(ExtractHtml, SemanticCandidatesWinByTheirBaseConfidence) {
  struct Case {
    std::string body;
    std::string extractor;
  };
  // Two paragraphs of 230 characters let the plain div cases be rated by readability too.
  const std::string text = "<p>" + words(40) + "</p><p>" + words(40) + "</p>";
  const Case cases[] = {
      {"<article>" + text + "</article>", "html/article"},
      {"<div class=\"markdown-body\">" + text + "</div>", "html/markdown-body"},
      {"<div class=\"markdown-body-x\">" + text + "</div>", "html/readability"},
      {"<div class=markdown-body>" + text + "</div>", "html/readability"},
      {"<div role=\"main\">" + text + "</div>", "html/role-main"},
      {"<div role='main'>" + text + "</div>", "html/readability"},
      {"<section class=\"entry-content\">" + text + "</section>", "html/entry-content"},
  };
  for (const Case& c : cases) {
    ExtractedContent content = extract_html(response(page(c.body)));
    EXPECT_EQ(content.extractor, c.extractor) << c.body;
    // The title heading is put in front because the text itself does not contain it.
    EXPECT_TRUE(content.markdown.starts_with("# Guide\n\nword0 ")) << content.markdown;
  }
}

// Noise is removed both around the main element and inside it, so the share box goes although its
// parent is the chosen candidate.
TEST(ExtractHtml, NavigationAndScriptsStayOutOfTheText) {
  std::string body = "<nav>Home About</nav><div class=\"sidebar\">Related links</div><script>var x;</script>"
                     "<main><p>" + words(30) + "</p><div class=\"share\">Share this</div></main>";
  ExtractedContent content = extract_html(response(page(body)));
  EXPECT_EQ(content.extractor, "html/main");
  EXPECT_EQ(content.markdown.find("Home"), std::string::npos);
  EXPECT_EQ(content.markdown.find("Share this"), std::string::npos);
  EXPECT_EQ(content.markdown.find("var x"), std::string::npos);
  EXPECT_EQ(content.diagnostics, std::vector<std::string>{"Extracted a semantic content candidate from HTML."});
}

// Four characters are too little for a candidate, and the whole body is not offered instead. The
// title is still filled in, from the URL, because the title tag is empty.
TEST(ExtractHtml, ShortPagesGiveTheEmptyResult) {
  ExtractedContent content = extract_html(response(page("<p>tiny</p>", "")));
  EXPECT_EQ(content.extractor, "html/empty");
  EXPECT_EQ(content.markdown, "");
  EXPECT_EQ(content.confidence, 0.0f);
  EXPECT_EQ(content.title, "getting started");
  EXPECT_EQ(content.diagnostics, std::vector<std::string>{"No usable HTML content candidate was found."});
}

TEST(ExtractHtml, DeeplyNestedPagesAreRatedWithinTheNestingCap) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "<div><p>text</p>";
  for (int i = 0; i < 3000; ++i) body += "</div>";
  // The budget is far larger than the work needs, so a slow machine does not run out of time and
  // get the fallback result instead.
  ExtractedContent content = extract_html(response(page(body)), Budget(std::chrono::minutes(10)));
  EXPECT_EQ(content.extractor, "html/readability");
  EXPECT_EQ(content_char_count(content.markdown), 4u * 3000 + 5);  // every "text" and the title
}

// A time limit of zero and a raised cancel flag must lead to the same result: the cleaned page as
// a whole, with a second diagnostic saying that the search was cut short. Text is still returned,
// not an empty result.
TEST(ExtractHtml, ASpentBudgetOrACancelOffersTheCleanedPage) {
  const std::string body = "<article><p>" + words(40) + "</p></article><div><p>" + words(40) + "</p></div>";
  std::atomic<bool> cancelled{true};
  // The second budget holds the address of the flag, so the flag has to outlive it.
  const Budget spent[] = {Budget(std::chrono::milliseconds(0)), Budget(std::chrono::minutes(1), &cancelled)};
  for (const Budget& budget : spent) {
    ExtractedContent content = extract_html(response(page(body)), budget);
    EXPECT_EQ(content.extractor, "html/body-fallback");
    EXPECT_NE(content.markdown.find("word39"), std::string::npos);
    ASSERT_EQ(content.diagnostics.size(), 2u);
    EXPECT_EQ(content.diagnostics[1],
              "The page took too long to read; some content candidates were not considered.");
  }
  // With the flag lowered the same page yields its article, which shows that the cancel alone
  // caused the fallback above.
  cancelled = false;
  EXPECT_EQ(extract_html(response(page(body)), Budget(std::chrono::minutes(1), &cancelled)).extractor,
            "html/article");
}

// The tag matches in any case and with attributes. A title of blanks counts as missing and falls
// back to the URL, and 130 characters are cut to 120.
TEST(HtmlTitle, DecodedTrimmedCutOrFromTheUrl) {
  EXPECT_EQ(html_title("<TITLE lang=en> Tom &amp; Jerry </TITLE>", "https://e.com/x"), "Tom & Jerry");
  EXPECT_EQ(html_title("<p>no title</p>", "https://e.com/docs/my-page"), "my page");
  EXPECT_EQ(html_title("<title>   </title>", "https://e.com/"), "https://e.com/");
  EXPECT_EQ(html_title("<title>" + std::string(130, 'x') + "</title>", "https://e.com/"), std::string(120, 'x'));
}

TEST(BuildCandidate, LengthFactorSteps) {
  const std::pair<size_t, float> cases[] = {{39, 0.15f}, {40, 0.45f}, {179, 0.45f},
                                            {180, 0.72f}, {599, 0.72f}, {600, 1.0f}};
  for (const auto& [chars, factor] : cases) {
    ExtractedContent candidate = build_candidate("", std::string(chars, 'x'), 1.0f, "html/article", "d");
    EXPECT_FLOAT_EQ(candidate.confidence, factor) << chars;
  }
  EXPECT_FLOAT_EQ(build_candidate("", std::string(600, 'x'), 0.42f, "x", "d").confidence, 0.42f);
}

// A heading already in the text is not doubled. Otherwise the title is trimmed for the heading,
// while the title field keeps its blanks, and a blank title adds no heading at all.
TEST(BuildCandidate, TitleHeadingOnlyWhenTheTextLacksIt) {
  EXPECT_EQ(build_candidate("Guide", "<h1>Guide</h1><p>text</p>", 1.0f, "x", "d").markdown, "# Guide\ntext");
  EXPECT_EQ(build_candidate(" Guide ", "<p>text</p>", 1.0f, "x", "d").markdown, "# Guide\n\ntext");
  EXPECT_EQ(build_candidate(" Guide ", "<p>text</p>", 1.0f, "x", "d").title, " Guide ");
  EXPECT_EQ(build_candidate("  ", "<p>text</p>", 1.0f, "x", "d").markdown, "text");
}

TEST(ContentCharCount, SkipsWhiteSpaceAndAsciiPunctuationOnly) {
  // Characters are counted, not bytes: in UTF-8 the two Chinese signs take three bytes each, so a
  // byte count would give 10 instead of 6.
  EXPECT_EQ(content_char_count("a b,c!\u00a0\u4e2d\u3002\t1"), 6u);  // a b c 中 。 1
  EXPECT_EQ(content_char_count("#-*[]()"), 0u);
}

TEST(EmbeddedReadme, FoundByDisplayNameOrLowerCaseFileType) {
  // The argument goes unescaped into the JSON array, so callers must pass valid JSON entries; it
  // may hold several, parted by commas.
  auto script = [](const std::string& file) {
    return "<script type=\"application/json\" data-target=\"react-app.embeddedData\">"
           "{\"payload\":{\"overview\":{\"overviewFiles\":[" + file + "]}}}</script>";
  };
  EXPECT_EQ(embedded_readme_html(script(R"({"displayName":"README.md","richText":"<p>hi</p>"})")), "<p>hi</p>");
  // The number in front is an entry that is not an object and must be skipped, not end the search.
  EXPECT_EQ(embedded_readme_html(script(R"(1,{"preferredFileType":"readme","richText":"r"})")), "r");
  // The file type is compared with its case, so README in capitals does not match, and the display
  // name does not help here.
  EXPECT_FALSE(embedded_readme_html(script(R"({"preferredFileType":"README","displayName":"x","richText":"r"})")));
  EXPECT_FALSE(embedded_readme_html(script(R"({"displayName":"README.md"})")));
  EXPECT_FALSE(embedded_readme_html("<script data-target=\"react-app.embeddedData\">{} trailing</script>"));

  // This HTML has no quotes or backslashes, so it can be put into a JSON string as it is. Its 234
  // characters reach the 0.72 step, while the 170 of the rival markdown-body block stay at 0.45.
  std::string readme = "<h1>Proj</h1><p>" + words(40) + "</p>";
  std::string body = page(script(R"({"displayName":"README.md","richText":")" + readme + "\"}") +
                          "<div class=\"markdown-body\"><p>" + words(30) + "</p></div>");
  ExtractedContent content = extract_html(response(body));
  EXPECT_EQ(content.extractor, "github/embedded-readme");
  EXPECT_TRUE(content.markdown.starts_with("# Guide\n\n# Proj\nword0")) << content.markdown;
}

TEST(ReadabilityHtml, RatesOnlyBlocksWithEnoughTextOrParagraphs) {
  const std::string hundred(100, 'x');
  const std::string one_paragraph = "<section><p>" + hundred + "</p></section>";
  // A single paragraph of 100 characters does not qualify, so the input comes back whole, section
  // tags included.
  EXPECT_EQ(readability_html(one_paragraph), one_paragraph);  // not rated: the page itself
  const std::string two = "<section><p>" + hundred.substr(0, 50) + "</p><p>" + hundred.substr(50) + "</p></section>";
  // The same 100 characters split over two paragraphs do qualify, and the result is then the
  // inside of the section without its tags.
  EXPECT_EQ(readability_html(two), "<p>" + hundred.substr(0, 50) + "</p><p>" + hundred.substr(50) + "</p>");
  // An article is taken ahead of the rated blocks, even with a single character in it.
  EXPECT_EQ(readability_html("<article>a</article>" + two), "a");

  // Links weigh against a block; a content word in its start tag for it.
  std::string links = "<div><p>" + std::string(150, 'l') + "</p><p><a href=x>" + std::string(150, 'a') + "</a></p></div>";
  // This block has 250 characters against 300 in the other, but half of the other's text is link
  // text. The shorter block must therefore win.
  std::string prose = "<div><p>" + std::string(150, 'p') + "</p><p>" + std::string(100, 'q') + "</p></div>";
  // The cut removes the 5 characters of the opening div and the 6 of the closing one, leaving the
  // inner HTML.
  EXPECT_EQ(readability_html(links + prose), prose.substr(5, prose.size() - 11));
}

}  // namespace
