/*
 * Exercises web search from its text helpers up to complete engine runs. The plain tests cover
 * encoding a query, pulling result links out of HTML and telling a bot check from a result page.
 * The worker tests send run_search_engine to a local scripted server and read back the one message
 * it leaves in a channel, either a SearchOutcome or an error text. The base address and the
 * scripted answer have to be in place before the run, because the request is made and the message
 * sent before the call returns. The server also records its requests, so the tests can check what
 * was asked.
 */
#include "skills/builtins/search_engines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webtools_fixture.h"

namespace {

using namespace skills::builtins;
using webtools_test::delayed;
using webtools_test::FakeProvider;
using webtools_test::html;
using webtools_test::ScriptedResponse;
using webtools_test::WebToolsTest;
using namespace std::chrono_literals;

TEST(SearchQuery, EncodingAndDecoding) {
  // A space becomes a plus, so the ampersand must be escaped or it would end the q parameter
  // early. Non-ASCII text is escaped byte by byte in UTF-8, three bytes for each of the two
  // characters below.
  EXPECT_EQ(encode_search_query("a b&c"), "a+b%26c");
  EXPECT_EQ(encode_search_query("北京"), "%E5%8C%97%E4%BA%AC");
  EXPECT_EQ(encode_search_query("A-z.0_9~"), "A-z.0_9~");

  EXPECT_EQ(percent_decode("a+b%26c"), "a b&c");
  EXPECT_EQ(percent_decode("%e5%8c%97"), "北");
  // A percent sign without two hex digits after it stays as text, and decoding goes on behind it:
  // "%zz" is kept while the "%41" that follows still becomes "A".
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
  // A lone 0xFF byte is not valid UTF-8, so the decoded result carries the replacement character
  // instead of the raw byte.
  EXPECT_EQ(percent_decode("%FF"), "\uFFFD");

  EXPECT_EQ(query_param_value("https://x/l/?uddg=abc&rut=1", "uddg"), "abc");
  // A key with an empty value yields an empty string, which callers can tell apart from the
  // nullopt of a missing key.
  EXPECT_EQ(query_param_value("/url?sa=t&q=", "q"), "");
  EXPECT_EQ(query_param_value("https://x/?aq=1&q=2", "q"), "1");  // first "q=" anywhere, not only a key
  EXPECT_EQ(query_param_value("https://x/", "q"), std::nullopt);
}

TEST(SearchLinks, ExtractedFromHrefValues) {
  struct Case {
    std::string label;
    SearchEngine engine;
    std::string body;
    // Expected links in page order, since the vectors are compared element by element.
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"duckduckgo redirect unwrapped", SearchEngine::DuckDuckGo,
       R"~(<a href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1&amp;rut=x">A</a>)~",
       {"https://example.com/a?b=1"}},
      {"empty uddg dropped", SearchEngine::DuckDuckGo, R"~(<a href="/l/?uddg=&rut=x">A</a>)~", {}},
      {"google relative redirect unwrapped", SearchEngine::Google,
       R"~(<a href="/url?q=https%3A%2F%2Fnews.example%2Fstory&amp;sa=U&amp;ved=2">N</a>)~",
       {"https://news.example/story"}},
      {"bing keeps no relative redirect", SearchEngine::Bing,
       R"~(<a href="/url?q=https%3A%2F%2Fnews.example%2Fstory&amp;sa=U">N</a>)~", {}},
      {"duplicates, assets, engine pages and capitals dropped", SearchEngine::Bing,
       R"~(<link href="https://a.example/site.css"><script src="x" href="https://a.example/app.js"></script>
          <a href="https://a.example/one">1</a><a href='https://a.example/one'>again</a>
          <img href="https://a.example/i.PNG"><a href="https://a.example/i.svg">
          <a href="HTTPS://a.example/caps">C</a><a href="https://www.bing.com/search?q=x">S</a>
          <a href="https://www.google.com/preferences">P</a><a href="javascript:void(0)">J</a>
          <a href="https://a.example/two">2</a>)~",
       {"https://a.example/one", "https://a.example/two"}},
      {"unquoted values and escaped slashes", SearchEngine::Bing,
       "<a href=https:&#x2F;&#x2F;u.example&#47;p>u</a><a href =\t\"x\">",
       {"https://u.example/p"}},
      {"stray punctuation trimmed", SearchEngine::Bing,
       R"~(<a href="https://p.example/x),">p</a><a href="'https://p.example/y]}'">)~",
       {"https://p.example/x", "https://p.example/y"}},
      {"an opening bracket is not stray", SearchEngine::Bing, R"~(<a href="(https://p.example/z)">)~", {}},
      {"an unclosed quote takes the rest and ends the scan", SearchEngine::Bing,
       R"~(<a href="https://a.example/x">a</a><a href="https://b.example/open> <a href=https://c.example/>)~",
       {"https://a.example/x", "https://b.example/open> <a href=https://c.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(extract_search_links(c.body, c.engine), c.links);
  }
}

TEST(SearchLinks, AtMostEight) {
  std::string body;
  // Twelve different hosts, so dropping duplicates cannot be what shortens the list.
  for (int i = 0; i < 12; ++i) body += "<a href=\"https://site" + std::to_string(i) + ".example/\">x</a>";
  auto links = extract_search_links(body, SearchEngine::Bing);
  // This must stop the test on failure, because back() on an empty vector is undefined. Hosts are
  // numbered from 0, so the eighth and last link kept is site7.
  ASSERT_EQ(links.size(), kSearchMaxLinks);
  EXPECT_EQ(links.back(), "https://site7.example/");
}

TEST(SearchPage, BotPagesAreRecognised) {
  // The markers are looked for in the raw HTML without regard to letter case, so one inside a
  // script counts too.
  EXPECT_TRUE(looks_like_bot_check("<script>load('CAPTCHA')</script>"));
  EXPECT_TRUE(looks_like_bot_check("Our systems have detected Unusual Traffic"));
  EXPECT_TRUE(looks_like_bot_check("请完成人机验证"));
  EXPECT_FALSE(looks_like_bot_check("ordinary results about robots"));

  auto bot = read_search_page(SearchEngine::Google, "https://g/search?q=x", "<p>Are you a robot?</p>", false);
  EXPECT_EQ(std::get<std::string>(bot), "Google returned a bot verification page. Search URL: https://g/search?q=x");
  // A page whose text folds away to nothing is reported with the same message as a bot check. Here
  // the only content is &nbsp;, which reads as a space.
  auto blank = read_search_page(SearchEngine::Bing, "https://b/search", "<html> <body>&nbsp;</body></html>", true);
  EXPECT_EQ(std::get<std::string>(blank), "Bing 返回了人机验证页面。搜索 URL：https://b/search");
}

class SearchWorker : public WebToolsTest {
 protected:
  // Runs one engine to completion on the test's own thread and returns its message. Inside this
  // method the parameter engine hides the fixture's server of the same name.
  SearchMessage run(SearchEngine engine, const std::string& query, const std::string& language, bool is_zh = false,
                    SearchHttpLimits limits = {}) {
    ResultChannel<SearchMessage> channel;
    // The 7 is the requested number of results and shows up in the addresses as count=7 for Bing
    // and num=7 for Google.
    run_search_engine(query, language, engine, 7, is_zh, channel.sender(), limits);
    std::optional<SearchMessage> message;
    // Waiting 0ms is enough because the message was sent before run_search_engine returned.
    EXPECT_EQ(channel.receive_for(0ms, message), ResultChannel<SearchMessage>::Wait::Message);
    // EXPECT_EQ does not leave the method, so an empty optional has to be replaced by a text
    // rather than dereferenced.
    return message ? std::move(*message) : SearchMessage(std::string("no message"));
  }

  FakeProvider engine;
};

TEST_F(SearchWorker, AUsablePageBecomesAnOutcome) {
  point(kBingBaseUrlEnv, engine.origin());
  engine.on("GET", "/search",
            html("<h1>Results</h1><a href=\"https://r.example/1\">First result</a><p>snippet &amp; more</p>"));

  auto message = run(SearchEngine::Bing, "a b&c", "zh-CN");
  // The streamed std::get is evaluated only when the assertion fails, which is when the message
  // holds the error text.
  ASSERT_TRUE(std::holds_alternative<SearchOutcome>(message)) << std::get<std::string>(message);
  const auto& outcome = std::get<SearchOutcome>(message);
  EXPECT_EQ(outcome.url, engine.origin() + "/search?q=a+b%26c&count=7");
  EXPECT_EQ(outcome.provider, "bing");
  // The heading and the paragraph each get a line of their own, and the entity is decoded.
  EXPECT_EQ(outcome.text, "Results\nFirst result\nsnippet & more");
  EXPECT_EQ(outcome.links, std::vector<std::string>{"https://r.example/1"});

  auto requests = engine.requests_to("GET", "/search");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/search?q=a+b%26c&count=7");
  // The caller's language comes first, and English is added as a weaker second choice.
  EXPECT_EQ(requests[0].header("accept-language"), "zh-CN,en;q=0.8");
  EXPECT_EQ(requests[0].header("user-agent"), std::string(kSearchUserAgent));
}

TEST_F(SearchWorker, EachEngineAsksItsOwnPage) {
  point(kDuckDuckGoBaseUrlEnv, engine.origin());
  point(kGoogleBaseUrlEnv, engine.origin());
  engine.on("GET", "/html/", html("<p>ddg</p>"));
  engine.on("GET", "/search", html("<p>google</p>"));

  auto ddg = run(SearchEngine::DuckDuckGo, "q", "en-US");
  ASSERT_TRUE(std::holds_alternative<SearchOutcome>(ddg));
  EXPECT_EQ(std::get<SearchOutcome>(ddg).provider, "duckduckgo");
  auto google = run(SearchEngine::Google, "q", "en-US");
  ASSERT_TRUE(std::holds_alternative<SearchOutcome>(google));
  EXPECT_EQ(std::get<SearchOutcome>(google).provider, "google");

  // The runs happen one after the other, so the recorded order is DuckDuckGo, then Google.
  // DuckDuckGo's request carries no result count.
  auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/html/?q=q");
  EXPECT_EQ(requests[1].target, "/search?q=q&num=7");
}

TEST_F(SearchWorker, FailuresBecomeOneText) {
  point(kBingBaseUrlEnv, engine.origin());
  engine.on("GET", "/search", ScriptedResponse::text(503, "busy"));
  EXPECT_EQ(std::get<std::string>(run(SearchEngine::Bing, "q", "en")), "Bing failed: HTTP 503");
  EXPECT_EQ(std::get<std::string>(run(SearchEngine::Bing, "q", "en", true)), "Bing 搜索失败：HTTP 503");

  // Scripting the same method and path again replaces the 503 answer.
  engine.on("GET", "/search", ScriptedResponse::stall());
  // Short limits passed through run make the stalled request time out quickly.
  auto slow = run(SearchEngine::Bing, "q", "en", false, SearchHttpLimits{1000ms, 300ms});
  EXPECT_EQ(std::get<std::string>(slow), "Bing failed: network timeout");
  engine.release_stalls();

  // This address belongs to no scripted answer, so the failed connection leaves the request count
  // of the engine server unchanged.
  point(kGoogleBaseUrlEnv, FakeProvider::refused_origin());
  EXPECT_EQ(std::get<std::string>(run(SearchEngine::Google, "q", "en")), "Google failed: network connection failed");

  // A language value that cannot be a header value never reaches the wire.
  auto bad_header = run(SearchEngine::Bing, "q", "en\r\nX-Injected: 1");
  EXPECT_TRUE(std::get<std::string>(bad_header).starts_with("Bing failed: invalid HTTP header value"));
  // Two runs answered with 503 and one stalled run make three.
  EXPECT_EQ(engine.requests().size(), 3u);
}

TEST_F(SearchWorker, PagesAreDecodedByTheirCharset) {
  point(kBingBaseUrlEnv, engine.origin());
  // "北京" in GB18030, declared only in the page's own <meta> tag.
  engine.on("GET", "/search",
            html("<html><head><meta charset=\"gbk\"></head><body><p>\xB1\xB1\xBE\xA9</p></body></html>", "text/html"));
  auto message = run(SearchEngine::Bing, "q", "en");
  ASSERT_TRUE(std::holds_alternative<SearchOutcome>(message));
  // The text comes out right only if the meta charset is honoured, as these four bytes are not
  // valid UTF-8.
  EXPECT_EQ(std::get<SearchOutcome>(message).text, "北京");
}

TEST_F(SearchWorker, ABotPageIsNoOutcome) {
  point(kDuckDuckGoBaseUrlEnv, engine.origin());
  engine.on("GET", "/html/", html("<form><p>Please complete the following challenge</p></form>"));
  auto message = run(SearchEngine::DuckDuckGo, "x", "en");
  // The address in the message is the full one that was requested, including the engine's own path
  // and the encoded query.
  EXPECT_EQ(std::get<std::string>(message),
            "DuckDuckGo returned a bot verification page. Search URL: " + engine.origin() + "/html/?q=x");
}

TEST_F(SearchWorker, ALateMessageIsDroppedQuietly) {
  point(kBingBaseUrlEnv, engine.origin());
  engine.on("GET", "/search", html("<p>late</p>"));
  // The optional lets the sender be declared outside the block and so outlive the channel it
  // belongs to.
  std::optional<ResultChannel<SearchMessage>::Sender> sender;
  {
    ResultChannel<SearchMessage> channel;
    sender.emplace(channel.sender());
  }
  // With the channel gone, send reports false instead of throwing or blocking.
  EXPECT_FALSE(sender->send(std::string("nobody reads this")));
  run_search_engine("q", "en", SearchEngine::Bing, 1, false, std::move(*sender));
  // The run still fetches its page; only the delivery at the end comes to nothing.
  EXPECT_EQ(engine.requests().size(), 1u);
}

}  // namespace
