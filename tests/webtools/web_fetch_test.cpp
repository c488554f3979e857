/*
 * Drives web_fetch and its helpers against in-process fake servers and compares the answers,
 * mostly as whole strings, so the wording of each answer is part of what is fixed here. Argument
 * reading, repository recognition and README decoding are checked first through tables and need no
 * server. The page tests then register a fake site's port as public, because an unregistered
 * loopback address is refused before a connection is made. The repository tests point the GitHub
 * API base at a fake instead. Bad arguments and cancellation come back as error results, while a
 * page that can't be read comes back as a successful result whose text says recoverable_error.
 */
#include "skills/builtins/web_fetch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_forward_proxy.h"
#include "fakes/fake_tls_server.h"
#include "platform/name_resolution.h"
#include "skills/builtins/web_request.h"
#include "support/network_namespace.h"
#include "webtools_fixture.h"

namespace {

using namespace skills::builtins;
using webtools_test::CancellableRequest;
using webtools_test::delayed;
using webtools_test::FakeProvider;
using webtools_test::html;
using webtools_test::ScriptedResponse;
using webtools_test::WebToolsTest;
using namespace std::chrono_literals;

// An argument fault is an error result, not a recoverable_error text. The checks run from presence
// to syntax to scheme, so each input gets the message of the first check it fails.
TEST(WebFetchArgs, RefusedBeforeAnyRequest) {
  struct Case {
    json arguments;
    bool is_zh;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json::object(), false, "Missing argument: url"},
      {{{"url", 7}}, false, "Missing argument: url"},
      {{{"url", "  "}}, true, "缺少参数：url"},
      {{{"url", "relative/page.html"}}, false, "url must be a valid absolute URL."},
      {{{"url", "http://"}}, false, "url must be a valid absolute URL."},
      {{{"url", "ftp://files.example/a"}}, false, "browser_automation can only open http or https URLs."},
      {{{"url", "file:///etc/passwd"}}, true, "browser_automation 只允许打开 http 或 https URL"},
      {{{"url", "javascript:alert(1)"}}, false, "browser_automation can only open http or https URLs."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto answer = web_fetch(c.arguments, "", c.is_zh);
    // The streamed value is evaluated only when the assertion fails, which is just when the result
    // does hold a value.
    ASSERT_FALSE(answer.ok()) << answer.value();
    EXPECT_EQ(answer.error(), c.error);
  }
}

// Non-negative integers are clamped to 1000..30000, and whatever is not such an integer gives the
// default of 12000. So 0 and 50 become 1000, while -5 is not clamped up but replaced by 12000.
TEST(WebFetchArgs, MaxTextChars) {
  struct Case {
    json value;
    int64_t chars;
  };
  // The type counts, not the numeric value: 1e4 is a floating-point JSON number, so it gives 12000
  // and not 10000, just as 12000.5 and the string "2000" do.
  const std::vector<Case> cases = {
      {50, 1000},     {50000, 30000}, {12000.5, 12000}, {-5, 12000},  {"2000", 12000},
      {2000, 2000},   {0, 1000},      {1e4, 12000},     {nullptr, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(read_max_text_chars({{"url", "https://x/"}, {"maxTextChars", c.value}}), c.chars);
  }
  // Arguments that are not an object are tolerated here and give the default.
  EXPECT_EQ(read_max_text_chars(json::array()), 12000);
}

// Only the host github.com, with or without www and in any letter case, counts, and only the first
// two path segments are used. Both must be non-empty once the .git endings are removed.
TEST(WebFetchGithub, WhichAddressesAreRepositories) {
  struct Case {
    std::string url;
    std::optional<std::string> repository;
  };
  // In the second case both .git endings go and /issues/4 is ignored, which leaves acme/rocket.
  // "/acme/.git" has nothing left as a repository name and "//rocket" has an empty owner, so
  // neither is a repository.
  const std::vector<Case> cases = {
      {"https://github.com/acme/rocket", "acme/rocket"},
      {"https://WWW.GitHub.com/acme/rocket.git.git/issues/4", "acme/rocket"},
      {"http://github.com/acme/we%20ird", "acme/we%20ird"},  // no character rule
      {"https://github.com/acme", std::nullopt},
      {"https://github.com/acme/.git", std::nullopt},
      {"https://github.com//rocket", std::nullopt},
      {"https://gist.github.com/acme/rocket", std::nullopt},
      {"https://example.com/acme/rocket", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto ref = github_page_repository(c.url);
    // Agreement on presence is asserted first, so the expected value dereferenced below is there
    // whenever ref is.
    ASSERT_EQ(ref.has_value(), c.repository.has_value());
    if (ref) {
      EXPECT_EQ(ref->owner + "/" + ref->repo, *c.repository);
    }
  }
}

// A case with text expects success; one without expects exactly the given error. A missing or
// non-string encoding is read as base64, and only another encoding given as a string is refused.
TEST(WebFetchGithub, ReadmeDecoding) {
  struct Case {
    json value;
    std::optional<std::string> text;
    std::string error;
  };
  // Line breaks inside the base64 are skipped. "Yf8=" is well-formed base64 for the bytes 0x61
  // 0xFF: the first is the letter a, the second can't occur in UTF-8, hence the error at byte
  // index 1. "aGk" lacks its padding, so its length of 3 is refused.
  const std::vector<Case> cases = {
      {{{"content", "aGVsbG8g\n5LiW55WM\n"}, {"encoding", "base64"}}, "hello 世界", ""},
      {{{"content", "aGk="}}, "hi", ""},
      {{{"content", "aGk="}, {"encoding", 5}}, "hi", ""},
      {{{"content", "aGk="}, {"encoding", "utf-8"}}, std::nullopt, "unsupported README encoding: utf-8"},
      {{{"encoding", "base64"}}, std::nullopt, "README response missing content"},
      {json::array(), std::nullopt, "README response missing content"},
      {{{"content", "a$k="}}, std::nullopt, "invalid base64 byte 0x24 at offset 1"},
      {{{"content", "aGk"}}, std::nullopt, "invalid base64 length 3"},
      {{{"content", "Yf8="}}, std::nullopt, "invalid utf-8 sequence at byte index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    auto decoded = decode_readme(c.value);
    ASSERT_EQ(decoded.ok(), c.text.has_value()) << (decoded.ok() ? decoded.value() : decoded.error());
    if (c.text) {
      EXPECT_EQ(decoded.value(), *c.text);
    } else {
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
}

// Fixture for fetching pages from a fake site that is treated as public for the length of each
// test. Services that a test adds itself stay refused unless it registers their ports too.
class WebFetchPage : public WebToolsTest {
 protected:
  Result<std::string> fetch(const json& arguments, const std::string& request_id = "", bool is_zh = false,
                            WebFetchOptions options = {}) {
    return web_fetch(arguments, request_id, is_zh, options);
  }
  // The tests that script a stall don't end it themselves, so it is let go here, before the base
  // teardown and before the site is destroyed.
  void TearDown() override {
    site.release_stalls();
    WebToolsTest::TearDown();
  }

  // Must be declared before public_site, whose initialiser reads its port: members are constructed
  // in declaration order and destroyed in reverse.
  FakeProvider site;
  // The model's pages must be public; the fake site plays one.
  net::PublicForTesting public_site{site.port()};
};

// The title becomes the first line of the text, tags are dropped and entities are decoded, so
// "&amp;" appears as "&".
TEST_F(WebFetchPage, AnOrdinaryPageAsText) {
  site.on("GET", "/article", html("<html><title>T</title><body><p>Body &amp; soul</p></body></html>"));
  const std::string url = site.origin() + "/article?x=1";
  // The spaces and the line break around the address are trimmed before it is requested and before
  // it is echoed in the answer.
  auto answer = fetch({{"url", "  " + url + "\n"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Status: ok\nCurrent URL: " + url + "\nPage text:\nT\nBody & soul");

  auto requests = site.requests();
  // One fetch makes one request, with the query string kept in its target although the script is
  // registered under the bare path.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/article?x=1");
  EXPECT_EQ(requests[0].header("user-agent"), "Veltrin/0.5 web_fetch");
}

// An HTTP error status or a refused connection is a successful result that describes the failure,
// so the model can go on to another page. An empty body is not a failure: its status is ok and the
// text after the heading is empty.
TEST_F(WebFetchPage, FailuresAreRecoverableAnswers) {
  site.on("GET", "/missing", ScriptedResponse::text(404, "nope"));
  site.on("GET", "/empty", html(""));
  site.on("GET", "/moved", ScriptedResponse::redirect(302, "/empty"));

  auto missing = fetch({{"url", site.origin() + "/missing"}}, "", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "状态: recoverable_error\n当前 URL: " + site.origin() + "/missing\n失败摘要: HTTP 404");

  // The redirect is followed, yet the answer names the address that was asked for, /moved, and not
  // the one it led to.
  auto empty = fetch({{"url", site.origin() + "/moved"}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "Status: ok\nCurrent URL: " + site.origin() + "/moved\nPage text:\n");

  const std::string refused_origin = FakeProvider::refused_origin();
  const std::string refused = refused_origin + "/x";
  // The refused port has to be registered as well. Otherwise the loopback address would be turned
  // down before the connection was tried, and the summary would speak of a forbidden address.
  net::PublicForTesting public_refused(webtools_test::port_of(refused_origin));
  auto offline = fetch({{"url", refused}});
  ASSERT_TRUE(offline.ok());
  EXPECT_EQ(*offline, "Status: recoverable_error\nCurrent URL: " + refused +
                          "\nFailure summary: network connection failed");
}

// Each case breaks the exchange at a different stage, and the summary follows the stage: before a
// connection is usable, after the head, or before any head at all.
TEST_F(WebFetchPage, TransportFailuresAreSummarisedByTheirClass) {
  fakes::FakeTlsServer untrusted;
  net::PublicForTesting public_untrusted(untrusted.port());
  const std::string refused_origin = FakeProvider::refused_origin();
  net::PublicForTesting public_refused(webtools_test::port_of(refused_origin));
  // The head and part of the body are sent, but the stream is never properly ended. The failure
  // therefore falls while the body is being read and is summarised as a decode failure, not as a
  // connection failure.
  auto cut = ScriptedResponse::sse({"<html><body>half a page"});
  cut.end_stream = false;
  site.on("GET", "/cut", cut);
  site.on("GET", "/plain", html("<p>plain</p>"));
  site.on("GET", "/silent", ScriptedResponse::close_without_answer());
  // An https address on the plain HTTP port: the TCP connection succeeds and the TLS handshake
  // fails. The port is already registered through the fixture, so the address itself is not
  // refused.
  const std::string plain_as_tls = "https://127.0.0.1:" + std::to_string(site.port()) + "/plain";
  struct Case {
    const char* what;
    std::string url;
    std::string summary;
  };
  const Case cases[] = {
      {"refused", refused_origin + "/x", "network connection failed"},
      {"TLS handshake with a plain server", plain_as_tls, "network connection failed"},
      {"certificate nobody trusts", untrusted.origin() + "/x", "network connection failed"},
      {"body cut after the head", site.origin() + "/cut", "response decode failed"},
      // No class fits: the client's own text, which names the address.
      {"closed before the head", site.origin() + "/silent", "error sending request to " + site.origin() + "/silent: "},
  };
  for (const Case& c : cases) {
    auto answer = fetch({{"url", c.url}});
    ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
    const std::string head = "Status: recoverable_error\nCurrent URL: " + c.url + "\nFailure summary: ";
    // Asserted before the substr below, which throws when its start lies past the end of a shorter
    // answer. Only as many characters as the expected summary has are compared, since the client's
    // own text goes on with details that vary.
    ASSERT_EQ(answer->rfind(head, 0), 0u) << c.what << ": " << *answer;
    EXPECT_EQ(answer->substr(head.size(), c.summary.size()), c.summary) << c.what << ": " << *answer;
  }
}

// The model may have been asked by a stranger: a page on this machine or its
// network is never fetched, by address, by name or through a redirect, and
// the refusal reaches the model as an ordinary failure answer.
TEST_F(WebFetchPage, InternalAddressesAreNeverFetched) {
  FakeProvider inside;  // a loopback-only service that is not registered as public
  inside.on("GET", "/admin", html("<p>secret-admin-token</p>"));
  // The first hop is the registered site, so a check made only on the address the model gave would
  // let this one through.
  site.on("GET", "/moved", ScriptedResponse::redirect(302, inside.origin() + "/admin"));
  const std::string port = std::to_string(inside.port());
  // Five routes to the same service: the literal address, a name, the IPv4-mapped IPv6 form, the
  // single-number form (127 * 2^24 + 1 = 2130706433) and a redirect from the public site.
  const std::vector<std::string> urls = {
      inside.origin() + "/admin",
      "http://localhost:" + port + "/admin",
      "http://[::ffff:127.0.0.1]:" + port + "/admin",
      "http://2130706433:" + port + "/admin",  // 127.0.0.1 as one number
      site.origin() + "/moved",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    auto answer = fetch({{"url", url}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->starts_with("Status: recoverable_error\nCurrent URL: " + url + "\nFailure summary: "))
        << *answer;
    EXPECT_EQ(answer->find("secret-admin-token"), std::string::npos) << *answer;
  }
  // The missing token in the answers would not show a request that was sent and its response
  // thrown away. The empty request log does: nothing reached the service by any of the five
  // routes.
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_EQ(site.requests_to("GET", "/moved").size(), 1u) << "the public page itself was fetched";

  // The refusal is the program's own sentence, in the interface language,
  // never the client's text after the raw status word.
  const std::string url = inside.origin() + "/admin";
  // A literal loopback address pins the whole sentence, since the address named in it is then
  // known in advance.
  auto english = fetch({{"url", url}});
  EXPECT_EQ(*english, "Status: recoverable_error\nCurrent URL: " + url +
                          "\nFailure summary: Not allowed to connect to 127.0.0.1: it is a loopback, local-network or "
                          "reserved address, where an address from outside may not lead.");
  auto chinese = fetch({{"url", url}}, "", true);
  EXPECT_EQ(*chinese, "状态: recoverable_error\n当前 URL: " + url +
                          "\n失败摘要: 不允许连接 127.0.0.1：这是本机回环、局域网或保留地址，外部给出的地址不能通向那里。");
}

// A page asked for at an address of this machine beyond the loopback (a
// service bound to every address answers there) is a failure answer that
// says why; the same service at a loopback port playing public is read.
TEST_F(WebFetchPage, ThisMachinesOwnAddressesAreNeverFetched) {
  // Listening on every address makes the service reachable at the machine's own non-loopback
  // addresses, so a missing refusal would show as a page that is read, not as a failed connection.
  FakeProvider service(FakeProvider::Listen::AllAddresses);
  service.on("GET", "/admin", html("<p>secret-admin-token</p>"));
  const auto own = netns_test::non_loopback_own_addresses();
  // Without such an address the loop below would run zero times and the test would pass having
  // checked nothing.
  if (own.empty()) GTEST_SKIP() << "no interface here carries an address beyond the loopback";
  // The port counts as public here and the addresses in the loop must be refused all the same: the
  // registration does not reach beyond the loopback.
  net::PublicForTesting plays_public(service.port());
  for (const std::string& ip : own) {
    // The address is put in the form a URL host needs, while the refusal checked below names it as
    // plain ip.
    const std::string url = "http://" + netns_test::url_host(ip) + ":" + std::to_string(service.port()) + "/admin";
    auto answer = fetch({{"url", url}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->starts_with("Status: recoverable_error\nCurrent URL: " + url + "\nFailure summary: ")) << *answer;
    EXPECT_NE(answer->find("Failure summary: Not allowed to connect to " + ip +
                           ": it is an address of this computer, where an address from outside may not lead."),
              std::string::npos)
        << *answer;
    auto chinese = fetch({{"url", url}}, "", true);
    EXPECT_NE(chinese->find("失败摘要: 不允许连接 " + ip + "：这是这台电脑自己的地址"), std::string::npos) << *chinese;
  }
  EXPECT_TRUE(service.requests().empty());
}

// Behind the proxy the user runs on this machine, the model's public page
// is read through it and a page on this machine is still refused, before
// the proxy is asked.
TEST_F(WebFetchPage, BehindTheUsersLocalProxy) {
  fakes::FakeForwardProxy proxy;
  FakeProvider inside;
  inside.on("GET", "/admin", html("<p>secret-admin-token</p>"));
  site.on("GET", "/article", html("<p>public words</p>"));
  // Settings of the machine running the tests must not choose the route: a no_proxy entry, for
  // one, could exempt the loopback and send the page request past the proxy. http_proxy is not in
  // the list because it is set just below.
  for (const char* name : {"HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env::set_for_testing(name, std::nullopt);
  }
  point("http_proxy", proxy.http_url());

  auto page = fetch({{"url", site.origin() + "/article"}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(*page, "Status: ok\nCurrent URL: " + site.origin() + "/article\nPage text:\npublic words");
  auto refused = fetch({{"url", inside.origin() + "/admin"}});
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_NE(refused->find("Failure summary: Not allowed to connect to 127.0.0.1: it is a loopback"), std::string::npos)
      << *refused;

  // Two fetches but one proxied request: the refused one never got as far as the proxy. The
  // request line carries the full origin, as a proxy needs it for plain http.
  ASSERT_EQ(proxy.requests().size(), 1U);
  EXPECT_EQ(proxy.requests()[0].line, "GET " + site.origin() + "/article");
  EXPECT_TRUE(inside.requests().empty());
}

// DNS rebinding through the user's local proxy: the name answers the check
// with a public address and the proxy with a service on this machine. The
// proxy is asked for the checked address in both forms (an absolute-form
// request for http, CONNECT for https), so the page comes from the public
// site and nothing inside is reached.
TEST_F(WebFetchPage, ARebindingNameThroughTheUsersProxyReachesNothingInside) {
  const std::string kPublic = "93.184.215.14";
  // Fixes what the program's own lookup of the name returns. The proxy has its own routes below,
  // and that difference is what stands for the rebinding.
  net::NameForTesting rebinding("rebind.example", {kPublic});
  fakes::FakeForwardProxy proxy;
  FakeProvider inside;
  inside.on("GET", "/admin", html("<p>secret-admin-token</p>"));
  site.on("GET", "/admin", html("<p>public words</p>"));
  // Two TLS servers with separate handshake counts, because both would end the fetch with the same
  // failure text and only the counts tell which of them the tunnel reached.
  fakes::FakeTlsServer tls_inside;
  fakes::FakeTlsServer tls_outside;
  // The name leads inside and the checked address leads outside, on both ports. Had the program
  // handed the name to the proxy, the page text would hold the token and tls_inside would count a
  // handshake.
  proxy.route("rebind.example", 80, inside.port());
  proxy.route(kPublic, 80, site.port());
  proxy.route("rebind.example", 443, tls_inside.port());
  proxy.route(kPublic, 443, tls_outside.port());
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env::set_for_testing(name, std::nullopt);
  }
  point("http_proxy", proxy.http_url());
  point("https_proxy", proxy.http_url());

  // The connection goes to the checked address, but the answer still shows the URL with the name
  // as it was asked.
  auto page = fetch({{"url", "http://rebind.example/admin"}});
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(*page, "Status: ok\nCurrent URL: http://rebind.example/admin\nPage text:\npublic words");
  // The public site's certificate is trusted by nobody here: the tunnel
  // reached it, and the handshake ends the fetch.
  auto tunnel = fetch({{"url", "https://rebind.example/admin"}});
  ASSERT_TRUE(tunnel.ok()) << tunnel.error();
  EXPECT_EQ(*tunnel, "Status: recoverable_error\nCurrent URL: https://rebind.example/admin\n"
                     "Failure summary: network connection failed");

  std::vector<std::string> asked;
  for (const auto& request : proxy.requests()) asked.push_back(request.line);
  // The log is compared whole and in order, so an extra request by name, even one that was later
  // dropped, would fail the test.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET http://" + kPublic + "/admin", "CONNECT " + kPublic + ":443"}));
  // A handshake that fails on the certificate is counted too, which proves that the tunnel got
  // through to the public side.
  EXPECT_EQ(tls_outside.handshakes(), 1);
  EXPECT_EQ(tls_inside.handshakes(), 0);
  EXPECT_TRUE(inside.requests().empty());
}

// Two separate limits are at work: wait bounds how long the caller waits for its worker, total
// bounds the transfer inside the worker. The shorter one decides the answer, and only the first
// adds advice on what to do next.
TEST_F(WebFetchPage, ASlowPageGivesTheTimeOutAnswer) {
  site.on("GET", "/slow", ScriptedResponse::stall());
  WebFetchOptions options;
  // Only wait is shortened here, so the caller gives up while the worker's transfer is still open.
  options.wait = 300ms;
  auto answer = fetch({{"url", site.origin() + "/slow"}}, "", false, options);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            "Status: recoverable_error\nCurrent URL: " + site.origin() + "/slow\n"
            "Failure summary: The page fetch timed out. The network may be slow or the site may be temporarily "
            "unreachable.\n"
            "Next action: Do not use shell/curl as a workaround. Fetch another candidate source URL, or run "
            "web_search again with a different query/provider.");

  // The worker's own request limit ends a stalled transfer as a network time-out.
  options.wait = 5000ms;
  // Now total (300 ms) runs out long before wait (5000 ms), so the worker reports its own failure
  // in time and the answer is the short summary without a next action.
  options.total = 300ms;
  auto bounded = fetch({{"url", site.origin() + "/slow"}}, "", true, options);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(*bounded, "状态: recoverable_error\n当前 URL: " + site.origin() + "/slow\n失败摘要: network timeout");
}

// Cancelling gives an error result, unlike the failures of a page, which are successful results.
TEST_F(WebFetchPage, CancellationWhileWaitingIsAnError) {
  site.on("GET", "/slow", ScriptedResponse::stall());
  CancellableRequest request;
  // The cancellation is held back until the site has received the request, so it falls during the
  // wait and not before the fetch has begun.
  std::thread canceller([&] {
    site.wait_for_requests(1);
    request.cancel();
  });
  // The wait of 20 seconds is far longer than the test needs, so a time-out can't end the fetch
  // before the cancellation does.
  auto answer = fetch({{"url", site.origin() + "/slow"}}, request.id(), false, WebFetchOptions{.wait = 20000ms});
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(answer.ok()) << answer.value();
  EXPECT_EQ(answer.error(), "Generation cancelled.");
}

// The charset of the content type decides how the bytes are read. Without one the page is taken as
// UTF-8, and a byte that doesn't fit becomes U+FFFD instead of failing the fetch.
TEST_F(WebFetchPage, PagesAreDecodedByTheirDeclaredCharset) {
  // "中文" in GB18030, and "é" in Latin-1.
  site.on("GET", "/gbk", html("<p>\xD6\xD0\xCE\xC4</p>", "text/html; charset=GB2312"));
  site.on("GET", "/latin", html("<p>caf\xE9</p>", "text/html; charset=iso-8859-1"));
  // The space after the escape matters: a hex escape takes in every hex digit that follows, so
  // "\xFFbytes" would swallow the b as well.
  site.on("GET", "/broken", html("<p>ok \xFF bytes</p>", "text/html"));
  EXPECT_TRUE(fetch({{"url", site.origin() + "/gbk"}})->ends_with("Page text:\n中文"));
  EXPECT_TRUE(fetch({{"url", site.origin() + "/latin"}})->ends_with("Page text:\ncafé"));
  EXPECT_TRUE(fetch({{"url", site.origin() + "/broken"}})->ends_with("Page text:\nok \uFFFD bytes"));
}

// Two limits cut at different places: maxTextChars shortens the extracted text inside web_fetch,
// while the byte cap stops the reading of the body in web_get.
TEST_F(WebFetchPage, LongPagesAreCut) {
  std::string long_text(50000, 'w');
  site.on("GET", "/long", html(long_text));
  auto answer = fetch({{"url", site.origin() + "/long"}, {"maxTextChars", 1500}});
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->ends_with("Page text:\n" + std::string(1500, 'w')));

  // Bodies past the byte cap are read only up to it; the transfer still ends well.
  auto capped = web_get(site.origin() + "/long", {}, WebClientSettings{1000ms, 5000ms, "t", 100});
  // Reaching the cap is a success and not an error: the first 100 of the 50000 bytes are returned.
  // The body has no tags, so bytes and characters agree here.
  ASSERT_TRUE(capped.ok()) << capped.error();
  EXPECT_EQ(capped->text, std::string(100, 'w'));
}

// Fixture that sends the GitHub requests to a fake. The fake is not registered as public: it is
// reached through the configured base address, not through an address given by the model.
class WebFetchGithubApi : public WebToolsTest {
 protected:
  void SetUp() override { point(kGithubApiBaseUrlEnv, api.origin()); }

  FakeProvider api;
};

// A page deep inside a repository, here /issues/4, is answered with a summary of the repository
// itself, built from one metadata request and one README request.
TEST_F(WebFetchGithubApi, RepositoryPagesAreSummarised) {
  api.on("GET", "/repos/acme/rocket",
         ScriptedResponse::json_answer(200, {{"description", "Rockets"},
                                             {"language", "C++"},
                                             {"stargazers_count", 7},
                                             {"default_branch", "main"},
                                             {"html_url", "https://github.com/acme/rocket"}}));
  // The content comes as two base64 lines, "# Rocket" with its line break and then "Lift off.",
  // and the break between the encoded lines must not appear in the text.
  api.on("GET", "/repos/acme/rocket/readme",
         ScriptedResponse::json_answer(200, {{"content", "IyBSb2NrZXQK\nTGlmdCBvZmYu\n"}, {"encoding", "base64"}}));

  auto answer = web_fetch({{"url", "https://github.com/acme/rocket/issues/4"}}, "", false);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            "Status: ok\nSource: GitHub\nRepository: acme/rocket\nDescription: Rockets\nLanguage: C++\nStars: 7\n"
            "Default branch: main\nURL: https://github.com/acme/rocket\nREADME:\n# Rocket\nLift off.");
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("user-agent"), "Veltrin/0.5 web_fetch");
}

// Each half can fail alone and then leaves one line in the summary, while the status stays ok. The
// metadata path has no script in the first part, so the fake answers it with 404.
TEST_F(WebFetchGithubApi, TroubleBecomesLinesOfTheSummary) {
  api.on("GET", "/repos/a/b/readme", ScriptedResponse::json_answer(200, {{"content", "x"}, {"encoding", "utf-16"}}));
  auto unsupported = web_fetch({{"url", "https://github.com/a/b"}}, "", true);
  ASSERT_TRUE(unsupported.ok());
  EXPECT_EQ(*unsupported,
            "状态: ok\n来源: GitHub\n仓库: a/b\n仓库元信息不可用: HTTP 404\nREADME 不可用: unsupported README encoding: utf-16");

  // Metadata that arrives but is unusable is left out without a word: the blank description and
  // the negative star count give no line at all.
  api.on("GET", "/repos/a/b", ScriptedResponse::json_answer(200, {{"description", "  "}, {"stargazers_count", -1}}));
  // The status is 200 but the body is not JSON, so the README line speaks of decoding and not of
  // an HTTP status.
  api.on("GET", "/repos/a/b/readme", ScriptedResponse::text(200, "<html>", "text/html"));
  auto garbled = web_fetch({{"url", "https://github.com/a/b"}}, "", false);
  EXPECT_EQ(*garbled, "Status: ok\nSource: GitHub\nRepository: a/b\nREADME unavailable: response decode failed");
}

// The limit applies to the decoded README, not to its base64 form, which is about a third longer.
TEST_F(WebFetchGithubApi, ALongReadmeIsCutToMaxTextChars) {
  std::string readme(1200, 'r');
  readme += "TAIL";
  // Base64 of the README, written by hand so the test shares no encoder with the code.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  // Three bytes make a 24-bit number that is split into four 6-bit indexes: "rrr" is 0x727272,
  // giving 28, 39, 9 and 50, which is "cnJy". The 1204 bytes are 401 full groups and one single
  // byte, so the last group ends in "==".
  for (size_t i = 0; i < readme.size(); i += 3) {
    // The cast to an unsigned byte keeps a char above 127 from being sign-extended over the higher
    // bits.
    uint32_t n = static_cast<uint8_t>(readme[i]) << 16;
    if (i + 1 < readme.size()) n |= static_cast<uint8_t>(readme[i + 1]) << 8;
    if (i + 2 < readme.size()) n |= static_cast<uint8_t>(readme[i + 2]);
    encoded += kAlphabet[(n >> 18) & 63];
    encoded += kAlphabet[(n >> 12) & 63];
    encoded += i + 1 < readme.size() ? kAlphabet[(n >> 6) & 63] : '=';
    encoded += i + 2 < readme.size() ? kAlphabet[n & 63] : '=';
    // A break follows every 19th group, that is after 76 characters, so the decoder has to cope
    // with breaks in the middle of a long text.
    if ((i / 3) % 19 == 18) encoded += '\n';  // as the API wraps its lines
  }
  api.on("GET", "/repos/a/b", ScriptedResponse::json_answer(200, json::object()));
  api.on("GET", "/repos/a/b/readme", ScriptedResponse::json_answer(200, {{"content", encoded}}));
  auto answer = web_fetch({{"url", "https://github.com/a/b"}, {"maxTextChars", 1000}}, "", false);
  ASSERT_TRUE(answer.ok());
  // The empty metadata object adds no lines, so the README heading directly follows the
  // repository. The text stops at 1000 of the 1200 letters, and TAIL is gone.
  EXPECT_TRUE(answer->ends_with("Repository: a/b\nREADME:\n" + std::string(1000, 'r'))) << answer->substr(0, 200);
}

}  // namespace
