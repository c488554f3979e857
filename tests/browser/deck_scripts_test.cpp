// The program's own deck scripts, written into a fresh data folder on first
// use and run through the built-in dispatcher: every output is opened with
// its format's reader (a PPTX as the ZIP it is, Markdown by its slide
// separators, HTML by its slides).
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../support/pdf_image_sizes.h"
#include "../support/recording_http_server.h"
#include "builtin_fixture.h"
#include "platform/process.h"
#include "sandbox/confinement.h"
#include "skills/zip_extract.h"

namespace {

using browser_test::BuiltinTest;
using tools_test::read_file;
namespace fs = std::filesystem;

// Runs the deck built-ins through call() and checks what they leave in the workspace folder.
// open_pptx turns a written PPTX into a Deck, so tests can compare slide count and slide XML;
// Markdown and HTML outputs are read as plain text, and the PDF is judged by the sizes of its
// images. The PDF test switches the confinement mode around its call and puts it back. The last
// test goes round the dispatcher and asks the page rule directly in node. Tests that depend on
// Chromium, pdfimages, kernel confinement or node skip themselves where these are absent.
struct Deck {
  // Stays false when extraction fails or ppt/presentation.xml is absent, which tells an unreadable
  // file from a deck with no slides. Tests assert it before looking at the other fields.
  bool opened = false;
  size_t slides = 0;
  std::string text;  // every slide's XML, in order
};

// Unpacks the PPTX the way any ZIP reader would and counts the slide parts
// the presentation part lists.
Deck open_pptx(const fs::path& file, const fs::path& scratch) {
  Deck deck;
  // The folder is named after the file's stem, so q3.pptx lands in unpacked-q3 and decks with
  // different stems can share one scratch folder.
  const fs::path unpacked = scratch / ("unpacked-" + file.stem().string());
  auto done = skills::install::extract_zip_entries(read_file(file), unpacked, 64 * 1024 * 1024, false);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value;
  // the early return below does the stopping.
  EXPECT_TRUE(done.ok()) << done.error();
  if (!done.ok() || !fs::exists(unpacked / "ppt" / "presentation.xml")) return deck;
  deck.opened = true;
  const std::string presentation = read_file(unpacked / "ppt" / "presentation.xml");
  // The trailing space matters: without it the enclosing p:sldIdLst element would match too and
  // the count would be one too high.
  const std::regex slide_id("<p:sldId ");
  deck.slides = size_t(std::distance(std::sregex_iterator(presentation.begin(), presentation.end(), slide_id),
                                     std::sregex_iterator()));
  // Part names count from 1, so three listed slides read slide1.xml to slide3.xml. The text
  // follows these file numbers, not the order of the ids in the presentation part.
  for (size_t i = 1; i <= deck.slides; ++i) {
    deck.text += read_file(unpacked / "ppt" / "slides" / ("slide" + std::to_string(i) + ".xml"));
  }
  return deck;
}

// Counts matches that don't overlap: "aa" is found once in "aaa", since the search resumes after
// the whole match. `part` must not be empty, or the search would never move forward.
size_t count_of(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class DeckScripts : public BuiltinTest {
 protected:
  // Records a failure but still hands back the answer, so the test carries on. Callers therefore
  // read it with value_or(""), which turns a failed call into a failed comparison.
  Result<std::string> must(const std::string& tool, const json& arguments) {
    auto answer = call(tool, arguments);
    EXPECT_TRUE(answer.ok()) << tool << ": " << answer.error();
    return answer;
  }
};

TEST_F(DeckScripts, GenerateWritesATitleSlideAndOnePerOutlineEntry) {
  // The project folder has to be absent here, so that finding the script in it further down shows
  // that this call put it there.
  ASSERT_FALSE(fs::exists(project()));
  fs::create_directories(root() / "decks");
  auto answer = must("pptx_generate",
                     json{{"outputPath", "decks/q3"},
                          {"title", "Q3 review"},
                          {"theme", "dark"},
                          {"slides", json::array({json{{"title", "Revenue"}, {"bullets", json::array({"up 12%", "three regions"})}},
                                                  json{{"title", "Next steps"}, {"notes", "ask for budget"}}})}});
  // The requested path has no extension, and the answer names q3.pptx. Three slides are the title
  // slide plus two outline entries. root() is canonical, unlike the workspace path handed to the
  // dispatcher, so the expected text holds the resolved path.
  EXPECT_EQ(answer.value_or(""), "PPTX written: " + (root() / "decks/q3.pptx").string() + " (3 slides)");
  EXPECT_TRUE(fs::is_regular_file(project() / "scripts" / "skills" / "pptx_tools.mjs"));

  Deck deck = open_pptx(root() / "decks" / "q3.pptx", dir.path());
  ASSERT_TRUE(deck.opened);
  EXPECT_EQ(deck.slides, 3u);
  for (const char* text : {"Q3 review", "Revenue", "up 12%", "three regions", "Next steps"}) {
    EXPECT_NE(deck.text.find(text), std::string::npos) << text;
  }
}

TEST_F(DeckScripts, MarkdownBecomesOneSlidePerSeparatedPartInEachFormat) {
  // Two separators make three slides. This deck is read from a workspace file through inputPath,
  // while the HTML one below passes its text inline as markdown.
  dir.write("ws/talk.md", "# Opening\n\n- first\n  - nested\n\n---\n\n# Middle\n\ntext\n\n---\n\n# End\n");
  (void)must("pptx_from_markdown", json{{"outputPath", "talk.pptx"}, {"inputPath", "talk.md"}});
  Deck deck = open_pptx(root() / "talk.pptx", dir.path());
  ASSERT_TRUE(deck.opened);
  EXPECT_EQ(deck.slides, 3u);
  for (const char* text : {"Opening", "nested", "Middle", "End"}) EXPECT_NE(deck.text.find(text), std::string::npos);

  auto html = must("pptx_from_markdown", json{{"outputPath", "talk.html"}, {"markdown", "# One\n\n---\n\n# Two\n"}});
  EXPECT_TRUE(html.value_or("").ends_with("(2 slides)")) << html.value_or("");
  const std::string page = read_file(root() / "talk.html");
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // One svg element with this attribute stands for one slide, so a single separator must give two.
  EXPECT_EQ(count_of(page, "<svg data-marpit-svg"), 2u);
}

TEST_F(DeckScripts, SlidevMarkdownSeparatesEverySlideAndKeepsContentFromSplittingIt) {
  (void)must("slidev_generate",
                     json{{"outputPath", "talk.md"},
                          {"title", "Talk"},
                          {"slides", json::array({json{{"title", "A"}, {"content", "before\n---\nafter"}},
                                                  json{{"title", "B"}, {"layout", "center"}, {"bullets", json::array({"x"})}}})}});
  const std::string markdown = read_file(root() / "talk.md");
  // Head matter, then one separator per slide: a rule inside a slide's own
  // text must not start another one.
  EXPECT_TRUE(markdown.starts_with("---\ntheme: default\ntitle: Talk\n---\n")) << markdown;
  // An entry without a layout is set off by a bare separator, whereas B's separator below opens a
  // small block that carries its layout and closes with a second rule.
  EXPECT_EQ(count_of(markdown, "\n---\n\n# A"), 1u) << markdown;
  EXPECT_EQ(count_of(markdown, "---\nlayout: center\n---\n\n# B"), 1u) << markdown;
  // Three headings for two entries: the deck opens with a slide of its own before A and B.
  EXPECT_EQ(count_of(markdown, "\n# "), 3u) << markdown;
  // The rule in A's content comes out as asterisks, which Markdown still draws as a horizontal
  // rule but which doesn't start a new slide.
  EXPECT_NE(markdown.find("before\n***\nafter"), std::string::npos) << markdown;
}

TEST_F(DeckScripts, TemplateFillReplacesEveryPlaceholderAndKeepsTheSlides) {
  (void)must("pptx_generate", json{{"outputPath", "template.pptx"},
                             {"title", "{{title}}"},
                             {"slides", json::array({json{{"title", "For {customer}"},
                                                          {"bullets", json::array({"{{amount}} due", "unchanged line"})}}})}});
  // Keys come in two forms: a bare name such as title fills the double-braced placeholder, and a
  // key with its own braces, {customer}, is matched as written. The amount is a JSON number and
  // must arrive as the text 1200.
  auto answer = must("pptx_template_fill", json{{"templatePath", "template.pptx"},
                                                {"outputPath", "filled.pptx"},
                                                {"replacements", {{"title", "Offer <2026>"},
                                                                  {"{customer}", "ACME & Co"},
                                                                  {"amount", 1200}}}});
  EXPECT_TRUE(answer.value_or("").starts_with("PPTX written: " + (root() / "filled.pptx").string()))
      << answer.value_or("");

  Deck deck = open_pptx(root() / "filled.pptx", dir.path());
  ASSERT_TRUE(deck.opened);
  EXPECT_EQ(deck.slides, 2u);
  // The search runs over raw slide XML, so the angle brackets and the ampersand from the
  // replacements are expected in escaped form. Unescaped they would break the slide's XML.
  for (const char* text : {"Offer &lt;2026&gt;", "For ACME &amp; Co", "1200 due", "unchanged line"}) {
    EXPECT_NE(deck.text.find(text), std::string::npos) << text;
  }
  // Looks for fragments too, so a placeholder that was replaced but left a brace behind is also
  // caught.
  for (const char* placeholder : {"{{", "{customer}", "amount}"}) {
    EXPECT_EQ(deck.text.find(placeholder), std::string::npos) << placeholder;
  }

  // A template that is no deck is refused and nothing is written.
  dir.write("ws/broken.pptx", "not a zip");
  // Uses call() and not must(), since a failure is the expected result here.
  auto refused = call("pptx_template_fill", json{{"templatePath", "broken.pptx"},
                                                 {"outputPath", "out.pptx"},
                                                 {"replacements", {{"a", "b"}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("The template is not a PPTX file")) << refused.error();
  EXPECT_FALSE(fs::exists(root() / "out.pptx"));
}

// A deck is the model's: its style sheets and pictures may name a file
// outside the deck's folder or an address on this machine. In both modes
// of the confinement the printed PDF holds neither, and the address is
// never asked. Each picture has a size nothing else in the deck has, so
// the PDF's image list tells whether it got in.
TEST_F(DeckScripts, APdfLeavesOutFilesAndAddressesTheDeckNames) {
  if (!process::find_program("chromium").ok() && !process::find_program("chromium-browser").ok()) {
    GTEST_SKIP() << "Chromium is not installed";
  }
  if (!process::find_program("pdfimages").ok()) {
    GTEST_SKIP() << "pdfimages (poppler-utils) is not installed";
  }
  if (!confinement::available()) GTEST_SKIP() << "no kernel confinement here: " << confinement::missing_layers();
  // Lies beside ws, not in it, so it is outside the deck's folder. Its 37x23 size is what the
  // image list is searched for later.
  dir.write("secret.png", support::solid_png(37, 23));
  support::RecordingHttpServer server(support::solid_png(19, 11));
  // Without a listening server the check that no request arrived would pass while proving nothing.
  ASSERT_NE(server.port(), 0);
  const std::string secret = "file://" + (dir.path() / "secret.png").string();
  // A one-pixel picture of the deck's own, which must still be printed.
  const std::string own = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMB"
                          "AQDJ/pLvAAAAAElFTkSuQmCC";
  // The file is named twice, by a style sheet and by a slide background, and the server's address
  // once by an ordinary picture. The deck's own picture sits on the second slide.
  const std::string markdown = "<style>\nsection { background-image: url(\"" + secret + "\"); }\n</style>\n\n" +
                               "# Quarterly\n\n![](" + server.url("/probe.png") + ")\n\n![bg](" + secret +
                               ")\n\n---\n\n# Kept\n\n![](" + own + ")\n";

  // An empty optional leaves the choice of mode to the confinement code, and false forces the
  // fallback. With namespaces available the list becomes {nullopt, false}; otherwise only the
  // fallback runs.
  std::vector<std::optional<bool>> modes = {false};
  if (confinement::namespaces_available()) {
    modes.insert(modes.begin(), std::nullopt);
  } else {
    std::cout << "note: namespaces are not available here, so only the fallback is tried\n";
  }
  for (const auto& mode : modes) {
    // Tests whether the optional holds a value, not what the value is: an optional holding false
    // counts as true here and is labelled "fallback".
    SCOPED_TRACE(mode ? "fallback" : "namespaces");
    confinement::set_namespaces_for_testing(mode);
    // The second round writes the same deck.pdf, hence overwrite.
    auto answer = call("pptx_from_markdown", json{{"outputPath", "deck.pdf"}, {"markdown", markdown},
                                                  {"overwrite", true}});
    // Reset before the assertions, because a failing ASSERT leaves the test at once and the forced
    // mode would carry over into later tests.
    confinement::set_namespaces_for_testing(std::nullopt);
    ASSERT_TRUE(answer.ok()) << answer.error();
    auto sizes = support::pdf_image_sizes(root() / "deck.pdf");
    ASSERT_TRUE(sizes);
    // Finding the 1x1 picture shows that images do get printed and listed, which gives the two
    // absences checked below their meaning.
    EXPECT_NE(std::find(sizes->begin(), sizes->end(), std::pair{1, 1}), sizes->end())
        << "the deck's own picture is printed";
    for (std::pair<int, int> refused : {std::pair{37, 23}, std::pair{19, 11}}) {
      EXPECT_EQ(std::find(sizes->begin(), sizes->end(), refused), sizes->end())
          << refused.first << "x" << refused.second;
    }
    // front() is evaluated only when the expectation fails, that is when there is at least one
    // request. The server lives through both rounds, so requests from either would show.
    EXPECT_TRUE(server.requests().empty()) << server.requests().front();
  }
}

// The page rule on its own (the confinement holds without it): the page may
// load data: URLs and files beneath its own folder, and nothing a path
// trick, a link or another scheme leads elsewhere.
TEST(DeckPageRule, AllowsOnlyDataAndThePagesOwnFolder) {
  if (!process::find_program("node").ok()) GTEST_SKIP() << "node is not installed";
  tools_test::Scratch dir;
  const fs::path page = dir.path() / "page";
  fs::create_directories(page / "pictures");
  dir.write("page/pictures/kept.png", "png");
  dir.write("secret.png", "secret");
  // The link's own path is inside the page's folder but its target is not, so the rule has to
  // judge the resolved target.
  fs::create_symlink(dir.path() / "secret.png", page / "pictures" / "link.png");
  const std::string folder = page.string();
  // The answer depends on place, not existence: missing.png is allowed although no such file was
  // written. The folder itself is refused, as are plain and percent-encoded parent steps and a
  // file URL that names a host.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"data:image/png;base64,AAAA", true},
      {"file://" + folder + "/pictures/kept.png", true},
      {"file://" + folder + "/pictures/missing.png", true},
      {"file://" + dir.path().string() + "/secret.png", false},
      {"file://" + folder + "/../secret.png", false},
      {"file://" + folder + "/%2e%2e/secret.png", false},
      {"file://" + folder + "/pictures/link.png", false},
      {"file://" + folder, false},
      {"file://elsewhere" + folder + "/pictures/kept.png", false},
      {"http://127.0.0.1:9/probe.png", false},
      {"https://example.com/a.png", false},
      {"blob:null/1234", false},
      {"not a url", false},
  };
  json urls = json::array();
  // Keeps the order of `cases`, since the answers are matched to them by index.
  for (const auto& [url, allowed] : cases) urls.push_back(url);
  // fakes_dir() is tests/fakes, so two steps up reach the top of the source tree.
  const fs::path module =
      browser_test::fakes_dir().parent_path().parent_path() / "workers" / "decks" / "chromium_pdf.mjs";
  // Paths and URLs go in as JSON dumps, which are valid JavaScript literals, so quotes or
  // backslashes in them can't break the script. The .mjs ending makes node accept the import
  // statement.
  dir.write("check.mjs", "import { requestAllowed } from " + json(module.string()).dump() + ";\n" +
                             "const urls = " + urls.dump() + ";\n" +
                             "process.stdout.write(JSON.stringify(urls.map((u) => requestAllowed(u, " +
                             json(folder).dump() + "))));\n");
  auto output = process::run(process::Command({"node", (dir.path() / "check.mjs").string()}));
  ASSERT_TRUE(output.ok()) << output.error();
  // With exceptions turned off, unparsable output gives a discarded value that is no array, so the
  // assertion below fails and prints what node wrote.
  json answers = json::parse(output->stdout_bytes, nullptr, false);
  ASSERT_TRUE(answers.is_array() && answers.size() == cases.size()) << output->stdout_bytes << output->stderr_bytes;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i].get<bool>(), cases[i].second) << cases[i].first;
  }
}

}  // namespace
