// The crawl against a local site: links, hosts, robots.txt, limits,
// redirects, size caps, and the preview command's start-URL checks.
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_handle.h"
#include "app/dispatcher.h"
#include "fakes/fake_forward_proxy.h"
#include "fakes/fake_provider.h"
#include "fakes/fake_shell.h"
#include "platform/env.h"
#include "platform/name_resolution.h"
#include "platform/net_address.h"
#include "startup/register_commands.h"
#include "support/command_state_test.h"
#include "web_import/crawl.h"
#include "web_import/crawl_cancel.h"
#include "platform/text.h"
#include "web_import/page_fetch.h"

namespace {

using namespace web_import;
namespace fs = std::filesystem;
using fakes::FakeProvider;
using fakes::ScriptedResponse;

std::string html(const std::string& body) { return "<html><body>" + body + "</body></html>"; }

ScriptedResponse html_page(const std::string& body) {
  return ScriptedResponse::text(200, html(body), "text/html; charset=utf-8");
}

// Two servers play two hosts. `site_` serves the start page and the small site below it, and
// `other_` records whether a crawl left that host. Tests replace single routes before they run the
// crawl.
class Crawl : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.request_timeout = std::chrono::milliseconds(5000);
    // Links of the start page: same host (some twice, with a fragment or a
    // trailing slash), another host, non-http schemes and an unquoted value.
    site_.on("GET", "/", html_page("<a href=\"/a\">A</a> <A HREF='/b#part'>B</A> <a href=\"/b\">B again</a>"
                                    "<a href=\"/a/\">A slash</a> <a href=/unquoted>U</a>"
                                    "<a href=\"" + other_link() + "\">elsewhere</a>"
                                    "<a href=\"mailto:x@y.z\">mail</a> <a href=\"javascript:void(0)\">js</a>"
                                    "<link href=\"/q?x=1\"><a href=\"/q?x=2\">q2</a>"
                                    "<a href=\"/private/page\">P</a> <a href=\"/missing\">M</a>"
                                    "<a href=\"/missing\">M again</a>"));
    // /deep is linked from here and not from the start page, so it can be reached at depth 2 or
    // more.
    site_.on("GET", "/a", html_page("<p>Page A holds a paragraph long enough to be kept.</p><a href=\"/deep\">deeper</a>"));
    site_.on("GET", "/b", ScriptedResponse::text(200, "Page B"));
    site_.on("GET", "/q", html_page("<p>Q</p>"));
    site_.on("GET", "/private/page", html_page("<p>secret</p>"));
    site_.on("GET", "/deep", html_page("<p>Deep</p>"));
    site_.on("GET", "/missing", ScriptedResponse::text(404, "gone"));
  }

  // Named localhost where the first server goes by 127.0.0.1. Both are on this machine, but the
  // crawl compares host names and sees a foreign one.
  std::string other_link() const { return "http://localhost:" + std::to_string(other_.port()) + "/other"; }
  std::string start() const { return site_.origin() + "/"; }

  WebCrawlConfig config(std::string mode, uint32_t pages, uint64_t depth, bool robots = false) const {
    return WebCrawlConfig{start(), std::move(mode), pages, depth, robots, 0};
  }

  // Cuts the origin of `site_` off by length, so it suits pages of that server. A test whose pages
  // come from another host compares whole addresses instead.
  std::vector<std::string> urls(const crawl::CrawlOutcome& outcome) const {
    std::vector<std::string> out;
    for (const auto& page : outcome.pages) out.push_back(page.url.substr(site_.origin().size()));
    return out;
  }

  // Reports a failed crawl and returns an empty outcome so that the test can go on. ASSERT is not
  // possible here, since it needs a function that returns nothing.
  crawl::CrawlOutcome run(const WebCrawlConfig& config) {
    auto outcome = crawl::crawl_site(config, settings_);
    EXPECT_TRUE(outcome.ok()) << outcome.error();
    return outcome.ok() ? outcome.take_value() : crawl::CrawlOutcome{};
  }

  FakeProvider site_;
  FakeProvider other_;
  CrawlSettings settings_;
};

// The pages come in the order of their links. "/b#part" and "/b" are one page, as are "/a" and
// "/a/", while the two queries of /q are two. The first of those comes from a link element, so its
// href is followed like that of an anchor; the unquoted href is not.
TEST_F(Crawl, SiteModeFollowsSameHostLinksBreadthFirstOnce) {
  auto outcome = run(config("site", 100, 1));
  EXPECT_EQ(urls(outcome), (std::vector<std::string>{"/", "/a", "/b", "/q?x=1", "/q?x=2", "/private/page"}));
  EXPECT_EQ(outcome.skipped_count, 1u);  // /missing, counted once though linked twice
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].url, site_.origin() + "/missing");
  EXPECT_EQ(outcome.skipped[0].reason, "HTTP 404");
  EXPECT_EQ(site_.requests_to("GET", "/missing").size(), 1u);
  EXPECT_TRUE(site_.requests_to("GET", "/deep").empty());  // depth 1 reads only the start page's links
  EXPECT_TRUE(site_.requests_to("GET", "/unquoted").empty());
  EXPECT_TRUE(other_.requests().empty());
  auto agent = site_.requests_to("GET", "/").front().header("user-agent");
  EXPECT_EQ(agent, "Veltrin-WebImporter/1.0");
}

TEST_F(Crawl, DepthAndPageLimits) {
  // Depth 1 is the start page's links and depth 2 the links on those pages. Breadth first means
  // /deep, found on /a, still waits until the other links of the start page are done.
  EXPECT_EQ(urls(run(config("site", 100, 2))).back(), "/deep");
  // The start page counts towards the limit, which leaves room for one link.
  EXPECT_EQ(urls(run(config("site", 2, 5))), (std::vector<std::string>{"/", "/a"}));
  EXPECT_EQ(urls(run(config("site", 0, 0))), (std::vector<std::string>{"/"}));
  // Links are followed for the exact word "site". Another spelling is no error but reads the start
  // page alone, whatever the limits say.
  for (std::string mode : {"Site", " site", "page"}) {
    EXPECT_EQ(urls(run(config(mode, 100, 5))), (std::vector<std::string>{"/"})) << mode;
  }
}

// Values are clamped, not refused: 500 pages become 100, depth 9 becomes 5 and 12000 ms become
// 5000. Zero pages or depth are raised to 1, while a zero delay stays zero.
TEST_F(Crawl, LimitsOfAConfig) {
  auto big = crawl::limits_of({"u", "site", 500, 9, false, 12000});
  EXPECT_EQ(big.pages, 100u);
  EXPECT_EQ(big.depth, 5u);
  EXPECT_EQ(big.delay, std::chrono::milliseconds(5000));
  auto zero = crawl::limits_of({"u", "site", 0, 0, false, 0});
  EXPECT_EQ(zero.pages, 1u);
  EXPECT_EQ(zero.depth, 1u);
  EXPECT_EQ(zero.delay, std::chrono::milliseconds(0));
}

TEST_F(Crawl, RobotsDisallowLinesExcludeByPathPrefix) {
  // /private counts although it stands under another robot's name, since the groups are not told
  // apart. The lower-case line is not read as a rule and a bare "/" excludes nothing, so /a and
  // the start page are still fetched. The carriage return must not become part of the prefix.
  site_.on("GET", "/robots.txt",
           ScriptedResponse::text(200, "User-agent: other-bot\r\nDisallow: /private\r\ndisallow: /a\r\nDisallow: /\n"));
  auto outcome = run(config("site", 100, 1, true));
  EXPECT_EQ(urls(outcome), (std::vector<std::string>{"/", "/a", "/b", "/q?x=1", "/q?x=2"}));
  EXPECT_EQ(outcome.skipped_count, 2u);  // /private/page and /missing
  EXPECT_TRUE(site_.requests_to("GET", "/private/page").empty());

  // The start page is held to robots.txt as well. The crawl then succeeds with no pages and one
  // skipped address.
  WebCrawlConfig excluded_start{site_.origin() + "/private/page", "page", 1, 1, true, 0};
  auto alone = run(excluded_start);
  EXPECT_TRUE(alone.pages.empty());
  EXPECT_EQ(alone.skipped_count, 1u);

  site_.on("GET", "/robots.txt", ScriptedResponse::text(200, "Disallow: /\nDisallow: /x # comment\n"));
  site_.on("GET", "/", ScriptedResponse::text(404, "Disallow: /"));
  EXPECT_EQ(run(config("page", 100, 1, true)).skipped_count, 1u);  // a 404 start page is skipped, not excluded
}

// A line must start with "Disallow:" in exactly this spelling, with no space before the colon, and
// have a value. A trailing note stays part of the prefix, so "/c # note" does not match "/c".
TEST(DisallowRules, LinesAndPrefixes) {
  auto rules = crawl::disallow_rules("Disallow: /docs\n  Disallow:   \nDISALLOW: /x\nDisallow : /y\nDisallow: /c # note\n");
  EXPECT_EQ(rules, (std::vector<std::string>{"/docs", "/c # note"}));
  // A rule is a plain, case-sensitive prefix with no regard for path segments: "/docs" also covers
  // "/docsearch".
  const std::pair<std::string, bool> paths[] = {
      {"/docs", true}, {"/docs/intro", true}, {"/docsearch", true}, {"/Docs", false}, {"/c", false}, {"/", false}};
  for (const auto& [path, excluded] : paths) EXPECT_EQ(crawl::is_disallowed(rules, path), excluded) << path;
  // A bare "/" is ignored in the match itself, even when the list contains it.
  EXPECT_FALSE(crawl::is_disallowed({"/"}, "/anything"));
}

// The key decides whether two addresses are the same page. Fragment and trailing slashes are
// dropped, so "/a//#x" becomes "/a"; query and scheme stay, because they can lead to different
// content.
TEST(VisitKey, FragmentAndTrailingSlashesGoQueryStays) {
  auto key = [](const std::string& url) { return crawl::visit_key(Url::parse(url).value()); };
  EXPECT_EQ(key("https://e.com/a//#x"), "https://e.com/a");
  EXPECT_EQ(key("https://e.com/a"), key("https://e.com/a/"));
  EXPECT_NE(key("https://e.com/a?x=1"), key("https://e.com/a?x=2"));
  EXPECT_NE(key("http://e.com/a"), key("https://e.com/a"));
}

// Three redirects from linked pages: within the host, to another host, and to itself. The first is
// followed and the others are skipped with a reason, without ending the crawl.
TEST_F(Crawl, LaterPagesRedirectOnlyWithinTheHostAndKeepTheRequestedAddress) {
  site_.on("GET", "/", html_page("<a href=\"/moved\">m</a><a href=\"/away\">w</a><a href=\"/loop\">l</a>"));
  site_.on("GET", "/moved", ScriptedResponse::redirect(302, "/b"));
  site_.on("GET", "/away", ScriptedResponse::redirect(301, other_link()));
  site_.on("GET", "/loop", ScriptedResponse::redirect(302, "/loop"));
  auto outcome = run(config("site", 100, 1));
  EXPECT_EQ(urls(outcome), (std::vector<std::string>{"/", "/moved"}));
  // The text is that of /b, but the page is listed as /moved, the address that was linked.
  EXPECT_EQ(outcome.pages[1].markdown, "Page B");
  EXPECT_EQ(outcome.skipped_count, 2u);
  ASSERT_EQ(outcome.skipped.size(), 2u);
  EXPECT_EQ(outcome.skipped[0].url, site_.origin() + "/away");
  EXPECT_EQ(outcome.skipped[0].reason, "Redirect to another host was refused: localhost");
  EXPECT_EQ(outcome.skipped[1].url, site_.origin() + "/loop");
  EXPECT_EQ(outcome.skipped[1].reason, "Too many redirects");
  EXPECT_TRUE(other_.requests().empty());
  // The first request plus one for each redirect followed; the redirect after the last permitted
  // one ends the fetch.
  EXPECT_EQ(site_.requests_to("GET", "/loop").size(), static_cast<size_t>(kMaxRedirects) + 1);
  // The reasons the crawl writes itself follow the interface language.
  settings_.is_zh = true;
  // The same routes again, so the reasons keep their order and differ in language alone.
  auto in_chinese = run(config("site", 100, 1));
  ASSERT_EQ(in_chinese.skipped.size(), 2u);
  EXPECT_EQ(in_chinese.skipped[0].reason, "已拒绝跳转到其他主机：localhost");
  EXPECT_EQ(in_chinese.skipped[1].reason, "跳转次数过多");
}

// A bare domain that moved to its "www." name: the start page and robots.txt
// follow the move, and the crawl goes on over the host that answered.
TEST_F(Crawl, TheStartPageMayMoveToAnotherHostAndTheCrawlStaysThere) {
  const std::string moved = "http://localhost:" + std::to_string(other_.port());
  // The fragment in the target must not matter: the page links to /home without it, and that link
  // has to count as already visited.
  site_.on("GET", "/", ScriptedResponse::redirect(301, moved + "/home#top"));
  site_.on("GET", "/robots.txt", ScriptedResponse::redirect(301, moved + "/robots.txt"));
  other_.on("GET", "/robots.txt", ScriptedResponse::text(200, "Disallow: /private\n"));
  // The relative "a" must become /a on the new host, as its base is the address that answered and
  // not the one asked for. The last link leads back to the typed host, which by now is a foreign
  // one.
  other_.on("GET", "/home", html_page("<p>The home page of the site that moved, long enough to keep.</p>"
                                      "<a href=\"a\">relative</a> <a href=\"/private/x\">private</a>"
                                      "<a href=\"" + moved + "/home\">itself</a>"
                                      "<a href=\"" + site_.origin() + "/b\">the old host</a>"));
  other_.on("GET", "/a", html_page("<p>Page A on the new host.</p>"));
  auto outcome = run(config("site", 100, 1, true));
  // Whole addresses are collected, because the result mixes two origins.
  std::vector<std::string> fetched;
  for (const auto& page : outcome.pages) fetched.push_back(page.url);
  EXPECT_EQ(fetched, (std::vector<std::string>{site_.origin() + "/", moved + "/a"}))
      << "the start page keeps the address asked for; its links resolve against the one that answered";
  // One entry: robots.txt as found on the new host excludes /private/x. The link to the old host
  // is left out without being counted as skipped.
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].url, moved + "/private/x");
  EXPECT_EQ(outcome.skipped[0].reason, "Excluded by robots.txt (Disallow: /private)");
  EXPECT_EQ(other_.requests_to("GET", "/home").size(), 1u) << "the address that answered counts as visited";
  EXPECT_TRUE(site_.requests_to("GET", "/b").empty()) << "the crawl stays on the new host";
}

// Behind the user's proxy the host the user typed is asked for by name, its
// robots.txt and pages alike; a host the start page moved to is the site's
// choice and goes by its checked address.
TEST_F(Crawl, TheTypedHostGoesToTheUsersProxyByNameAndAMovedOneByAddress) {
  // Both names lead to loopback here. "moved.example" is a reserved name that would not resolve
  // otherwise.
  net::NameForTesting local("localhost", {"127.0.0.1"});
  net::NameForTesting moved_name("moved.example", {"127.0.0.1"});
  fakes::FakeForwardProxy proxy;
  // Hides proxy settings of the machine that runs the test. A no_proxy entry for localhost, for
  // example, would send the requests past the fake proxy.
  for (const char* name : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env::set_for_testing(name, std::nullopt);
  }
  env::set_for_testing("http_proxy", proxy.http_url());
  const std::string typed = "http://localhost:" + std::to_string(site_.port());
  auto typed_config = config("site", 3, 1, true);
  typed_config.start_url = typed + "/";
  auto outcome = run(typed_config);
  std::vector<std::string> asked;
  for (const auto& request : proxy.requests()) asked.push_back(request.line);
  // robots.txt is asked for before the first page. It does not count as a page: a limit of three
  // pages gives four requests.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET " + typed + "/robots.txt", "GET " + typed + "/", "GET " + typed + "/a",
                                             "GET " + typed + "/b"}));
  EXPECT_EQ(outcome.pages.size(), 3u);

  const std::string moved = "http://moved.example:" + std::to_string(other_.port());
  site_.on("GET", "/", ScriptedResponse::redirect(301, moved + "/home"));
  other_.on("GET", "/home", html_page("<p>The home page of the site that moved, long enough to keep.</p>"));
  // The proxy's list keeps growing, so the second crawl is read from this position on.
  const size_t before = proxy.requests().size();
  auto moved_config = config("page", 1, 1);
  moved_config.start_url = typed + "/";
  auto moved_outcome = run(moved_config);
  // Cleared before the checks that follow, since a failing ASSERT would otherwise leave the proxy
  // set for later tests.
  env::clear_testing_overrides();
  asked.clear();
  for (size_t i = before; i < proxy.requests().size(); ++i) asked.push_back(proxy.requests()[i].line);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET " + typed + "/",
                                             "GET http://127.0.0.1:" + std::to_string(other_.port()) + "/home"}));
  ASSERT_EQ(moved_outcome.pages.size(), 1u);
}

// The user's own page decides: from a public address no redirect (and no
// later request) may lead to an internal one; from an internal address the
// user chose, it may. The test plays a public address by registering the
// start server's loopback port as public.
TEST_F(Crawl, APublicStartNeverReachesAnInternalAddress) {
  site_.on("GET", "/", ScriptedResponse::redirect(302, other_link()));
  other_.on("GET", "/other", html_page("<p>Inside the network.</p>"));
  {
    // Holds for this block alone. Once it ends, the start address is internal again and the same
    // redirect is allowed below.
    net::PublicForTesting public_start(site_.port());
    auto refused = run(config("page", 1, 1));
    EXPECT_TRUE(refused.pages.empty());
    ASSERT_EQ(refused.skipped.size(), 1u);
    // The entry names the address that was asked for, not the target that was refused.
    EXPECT_EQ(refused.skipped[0].url, site_.origin() + "/");
    // Beginning and end are compared and the address between them is left open, because localhost
    // can resolve to an IPv4 or an IPv6 loopback address.
    EXPECT_TRUE(text::starts_with(refused.skipped[0].reason, "Not allowed to connect to ")) << refused.skipped[0].reason;
    EXPECT_TRUE(text::ends_with(refused.skipped[0].reason,
                                " (localhost): it is a loopback, local-network or reserved address, where an "
                                "address from outside may not lead."))
        << refused.skipped[0].reason;
    // The refusal has to come before a request is sent, so the inner server must have seen
    // nothing.
    EXPECT_TRUE(other_.requests().empty());
  }

  auto allowed = run(config("page", 1, 1));
  ASSERT_EQ(allowed.pages.size(), 1u);
  EXPECT_NE(allowed.pages[0].markdown.find("Inside the network."), std::string::npos) << allowed.pages[0].markdown;
  EXPECT_TRUE(allowed.skipped.empty());
}

// The limit is for each page, not for the crawl: 20000 characters exceed 4096 bytes and are
// skipped, and /b after it is still read.
TEST_F(Crawl, AnOverlongPageIsSkippedWithItsReason) {
  settings_.max_body_bytes = 4096;
  site_.on("GET", "/", html_page("<a href=\"/huge\">h</a><a href=\"/b\">b</a>"));
  site_.on("GET", "/huge", html_page("<p>" + std::string(20000, 'x') + "</p>"));
  auto outcome = run(config("site", 100, 1));
  EXPECT_EQ(urls(outcome), (std::vector<std::string>{"/", "/b"}));
  EXPECT_EQ(outcome.skipped_count, 1u);
  ASSERT_EQ(outcome.skipped.size(), 1u);
  EXPECT_EQ(outcome.skipped[0].reason, "The page is larger than 4096 bytes.");
}

// Tries fetch_page directly, without the crawl around it. The declared type, the ending of the
// path or the body itself decides whether a reply is read as plain text, as HTML or refused.
TEST_F(Crawl, ContentTypesAndRoads) {
  auto client = CrawlClient::create(settings_).value();
  auto fetch = [&](const std::string& path) {
    return extract::html::fetch_page(client, Url::parse(site_.origin() + path).value());
  };
  site_.on("GET", "/doc.pdf", ScriptedResponse::text(200, "%PDF", "application/pdf"));
  // Declared as a PDF like the file above, but the path ends in .TXT: the ending wins, in either
  // letter case.
  site_.on("GET", "/notes.TXT", ScriptedResponse::text(200, "# Notes\nplain words here", "application/pdf"));
  site_.on("GET", "/readme", ScriptedResponse::text(200, "# Title\n\nSome text", "Text/Markdown; charset=UTF-8"));
  // With no type declared, the body is recognised as HTML by its start. The single "x" is too
  // little content, hence the extractor "html/empty".
  site_.on("GET", "/sniffed", ScriptedResponse::text(200, "<!DOCTYPE html>\n<HTML><title>T</title>x</HTML>", ""));
  ScriptedResponse no_content;
  no_content.status = 204;
  site_.on("GET", "/empty", no_content);
  // Byte E9 is an accented e in ISO-8859-1 but not valid UTF-8 on its own, so the declared
  // character set has to be applied.
  site_.on("GET", "/latin", ScriptedResponse::text(200, "caf\xE9 au lait", "text/plain; charset=iso-8859-1"));

  EXPECT_EQ(fetch("/doc.pdf").error(), "Unsupported content type: application/pdf");
  EXPECT_EQ(fetch("/missing").error(), "HTTP 404");
  auto notes = fetch("/notes.TXT");
  ASSERT_TRUE(notes.ok()) << notes.error();
  EXPECT_EQ(notes->page.extractor, "text/raw");
  EXPECT_EQ(notes->page.title, "Notes");
  EXPECT_EQ(fetch("/readme")->page.extractor, "text/raw");
  EXPECT_EQ(fetch("/sniffed")->page.extractor, "html/empty");
  EXPECT_EQ(fetch("/latin")->page.markdown, "caf\u00e9 au lait");

  // A reply without a body is a page, not an error. It has no chunks and is not preselected, and
  // its last diagnostic says why.
  auto empty = fetch("/empty");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->page.status_code, 204);
  EXPECT_EQ(empty->page.chunk_count, 0u);
  EXPECT_FALSE(empty->page.selected);
  EXPECT_EQ(empty->page.diagnostics.back(), "Extracted content was too short or had no body text to chunk.");

  auto page = fetch("/a");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_TRUE(page->page.selected);
  // The page has no title, so the last part of its address becomes the heading. Link text is kept
  // without its target.
  EXPECT_EQ(page->page.markdown, "# a\n\nPage A holds a paragraph long enough to be kept.\n\ndeeper");
  // The heading mark counts as a word: 2 for "# a", 10 for the sentence and 1 for "deeper".
  EXPECT_EQ(page->page.word_count, 13u);
  EXPECT_GT(page->page.chunk_count, 0u);
}

// A start URL with another scheme, or with none, is refused as an error of the whole call. An
// address that fails during the crawl is merely listed as skipped.
TEST_F(Crawl, PreviewChecksTheStartUrl) {
  auto preview = [&](const std::string& url) {
    return crawl::preview_web_crawl({url, "page", 1, 1, false, 0}, settings_);
  };
  EXPECT_EQ(preview("ftp://e.com/x").error(), "Only http:// and https:// URLs are supported.");
  EXPECT_EQ(preview("example.com").error(), "relative URL without a base");
  site_.on("GET", "/", ScriptedResponse::text(200, "Hello there, this is plain text."));
  // Blanks are trimmed, but the answer gives the address back as typed, with its upper-case scheme
  // and not the parsed form.
  std::string given = "  HTTP://127.0.0.1:" + std::to_string(site_.port()) + "/  ";
  auto answer = preview(given);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["startUrl"], "HTTP://127.0.0.1:" + std::to_string(site_.port()) + "/");
  EXPECT_EQ((*answer)["pages"].size(), 1u);
  EXPECT_EQ((*answer)["skippedCount"], 0);
  EXPECT_EQ((*answer)["skipped"], json::array());
}

TEST_F(Crawl, ARaisedStopFlagEndsTheCrawlBeforeItsNextPage) {
  // Raised before the crawl begins, so not even the start page is fetched. To crawl_site a stop is
  // a normal end: it returns the pages it has so far, here none.
  std::atomic<bool> stop{true};
  auto outcome = crawl::crawl_site(config("site", 10, 3), settings_, &stop);
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_TRUE(outcome->pages.empty());
  // A long pause between pages ends as soon as the flag is raised.
  stop = false;
  WebCrawlConfig slow = config("site", 10, 3);
  slow.delay_ms = 5000;
  // The crawl blocks, so it runs on a thread of its own. The lambda borrows `slow` and `stop`,
  // which are declared before the future; the future is destroyed first and waits for the thread,
  // so both outlive it.
  auto running = std::async(std::launch::async, [&] { return crawl::crawl_site(slow, settings_, &stop); });
  // Waits until the start page has been asked for. Raising the flag earlier could stop the crawl
  // before that page, and the result would be empty.
  ASSERT_TRUE(site_.wait_for_requests(1));
  stop = true;
  auto stopped = running.get();
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(urls(*stopped), std::vector<std::string>{"/"});
}

TEST_F(Crawl, CancelCommandAnswersAWaitingPreviewAtOnce) {
  // The second page never answers, and its fetch may wait two minutes: only
  // the cancel lets the preview answer within the test.
  site_.on("GET", "/start", html_page("<p>A start page that links to a page which never answers.</p>"
                                       "<a href=\"/stall\">stall</a>"));
  site_.on("GET", "/stall", ScriptedResponse::stall());
  auto shell = std::make_shared<FakeShell>();
  app::AppHandle app(shell);
  // A Chinese interface: the answer follows its language.
  support::TempDir data;
  // The state is put together by hand over a copy of the template database. It has to be managed
  // by the app before a command is invoked, and the language setting has to be stored before the
  // preview runs.
  auto state = std::make_shared<AppState>();
  fs::copy_file(support::template_database(), data.path() / "veltrin.db");
  *state->db.lock().value() = db::open_plain_connection(data.path() / "veltrin.db").take_value();
  ASSERT_TRUE(settings::upsert_app_setting(*state->db.lock().value(), "ui.language", "zh-CN").ok());
  app.manage(state);
  app::Dispatcher dispatcher(startup::build_command_table(), app);
  // Turns the dispatcher's callback into a future, so that two commands can be under way at once.
  // The promise is shared because the callback may run after this lambda has returned.
  auto call = [&](const std::string& name, json args) {
    auto answer = std::make_shared<std::promise<Result<json>>>();
    auto future = answer->get_future();
    EXPECT_TRUE(dispatcher.invoke(name, args, [answer](Result<json> r) { answer->set_value(std::move(r)); }));
    return future;
  };
  // With nothing running, a cancel is a success that counts 0.
  EXPECT_EQ(call("cancel_web_crawl", json::object()).get().value(), json({{"cancelled", 0}}));
  // robots.txt is switched off so that it is not requested. The wait below counts requests, and it
  // would take the place of one page.
  json config = {{"startUrl", site_.origin() + "/start"}, {"mode", "site"},       {"maxPages", 5},
                 {"maxDepth", 2},                          {"respectRobotsTxt", false}, {"delayMs", 0}};
  auto preview = call("preview_web_crawl", {{"config", config}});
  // The second request is the one for /stall, so the preview is now stuck in that fetch.
  ASSERT_TRUE(site_.wait_for_requests(2, std::chrono::seconds(60)));
  EXPECT_EQ(call("cancel_web_crawl", json::object()).get().value(), json({{"cancelled", 1}}));
  // The command answers a cancelled preview with an error and drops the start page it had read,
  // unlike the stop flag of crawl_site, which keeps the pages.
  auto answer = preview.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "网页抓取已取消。");
  site_.release_stalls();
}

}  // namespace
