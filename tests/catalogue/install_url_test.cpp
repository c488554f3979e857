// Installing from a URL: what addresses are accepted, the marketplace page
// rewrite, and a download that is bounded in status, size and time (served
// by a real local HTTP server).
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_provider.h"
#include "package_files.h"
#include "skills/install_url.h"
#include "state_fixture.h"
#include "zip_builder.h"

namespace {

using catalogue_test::make_zip;
using catalogue_test::script_manifest;
using fakes::ScriptedChunk;
using fakes::ScriptedResponse;

// One script skill below pkg/. The id gets an s_ prefix, so a test that finds the bare name in the
// list knows it is looking at the name and not the id.
std::string package_zip(const std::string& name) {
  return make_zip({{"pkg/skill.json", script_manifest("s_" + name, name).dump()}, {"pkg/run.js", "x"}});
}

ScriptedResponse zip_answer(std::string bytes) {
  return ScriptedResponse::text(200, std::move(bytes), "application/zip");
}

TEST(MarketplaceRewrite, PagesBecomeDownloadAddressesOnTheMarketplaceOnly) {
  // The host comes from the production constant, so the table keeps matching the rewrite if the
  // constant changes.
  const std::string host = std::string(skills::install::kMarketplaceHost);
  const std::string download = "https://" + host + "/api/v1/download?slug=";
  struct Case {
    std::string url;
    std::string expected;  // empty: unchanged
  };
  // A page is rewritten when its path has exactly two non-empty segments and the first is not
  // skills, plugins or user. Empty segments don't count, so //owner1//pdf-tools/ still has two.
  // The second segment is encoded as it stands, without decoding it first: pdf%20tools becomes
  // pdf%2520tools. User, port and fragment survive, while an old query is replaced. Of the
  // subdomains tried, www is accepted and sub is not.
  const Case cases[] = {
      {"https://" + host + "/owner1/pdf-tools", download + "pdf-tools"},
      {"https://" + host + "//owner1//pdf-tools/", download + "pdf-tools"},
      {"https://www." + host + "/owner1/pdf-tools", "https://www." + host + "/api/v1/download?slug=pdf-tools"},
      {"https://" + host + "/owner1/pdf%20tools#top", download + "pdf%2520tools#top"},
      {"https://" + host + "/owner1/a+b", download + "a%2Bb"},
      {"http://u:p@" + host + ":8443/owner1/x?old=1", "http://u:p@" + host + ":8443/api/v1/download?slug=x"},
      {"https://" + host + "/skills/pdf-tools", ""},
      {"https://" + host + "/plugins/pdf-tools", ""},
      {"https://" + host + "/user/owner1", ""},
      {"https://" + host + "/owner1", ""},
      {"https://" + host + "/owner1/pdf-tools/files", ""},
      {"https://" + host + "/api/v1/download?slug=other", ""},
      {"https://elsewhere.test/owner1/pdf-tools", ""},
      {"https://sub." + host + "/owner1/pdf-tools", ""},
  };
  for (const Case& c : cases) {
    auto parsed = skills::install::parse_absolute_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error();
    // Unchanged means equal to the parsed address and not to the raw text, because parsing may
    // already have normalised it.
    const std::string expected = c.expected.empty() ? *parsed : c.expected;
    EXPECT_EQ(skills::install::resolve_skill_download_url(*parsed), expected) << c.url;
  }
}

TEST(UrlParsing, NormalisesAndNamesTheFault) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: a parse failure
  };
  // Surrounding spaces are trimmed, scheme and host are lower-cased, and a missing path becomes a
  // slash. Port 443 disappears because it is the default for https, while 8080 is kept.
  const Case cases[] = {
      {"  HTTP://Example.TEST/a  ", "http://example.test/a"},
      {"https://h.test:443", "https://h.test/"},
      {"http://h.test:8080/x?y#z", "http://h.test:8080/x?y#z"},
      {"", nullptr},
      {"no scheme here", nullptr},
  };
  for (const Case& c : cases) {
    auto parsed = skills::install::parse_absolute_url(c.text);
    if (c.expected == nullptr) {
      ASSERT_FALSE(parsed.ok()) << c.text;
      // The wording of a parse failure is left open. Callers only depend on there being some text
      // to show.
      EXPECT_FALSE(parsed.error().empty());
    } else {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.expected);
    }
  }
  // Parsing accepts more schemes than an install does, so the restriction to http and https is a
  // separate check.
  EXPECT_TRUE(skills::install::is_http_url("https://h.test/"));
  EXPECT_FALSE(skills::install::is_http_url("ftp://h.test/"));
  EXPECT_FALSE(skills::install::is_http_url("file:///etc/passwd"));
}

// Fixture with two ways in: install() runs the whole command, and download() calls only the
// fetching step so that a test can pass its own limits. GoogleTest builds a new fixture for each
// test, so routes set on the server never carry over to the next one.
class InstallFromUrl : public catalogue_test::StateTest {
 protected:
  Result<json> install(const std::string& url) { return invoke("install_external_skill_from_url", {{"url", url}}); }

  // Going around the command lets the limit tests work with 1000 bytes and 300 milliseconds in
  // place of the production values.
  Result<std::string> download(const std::string& path, const skills::install::DownloadLimits& limits) {
    return skills::install::download_skill_zip(*state_->http_client, server_.origin() + path, false, limits);
  }

  fakes::FakeProvider server_;
};

TEST_F(InstallFromUrl, DownloadsInstallsAndAnswersTheList) {
  server_.on("GET", "/pkg.zip", zip_answer(package_zip("from_web")));
  // The spaces around the address are deliberate, as pasted text often has them. The install has
  // to succeed in spite of them.
  auto answer = install("  " + server_.origin() + "/pkg.zip ");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(names(*answer), (std::vector<std::string>{"from_web"}));
  EXPECT_TRUE(std::filesystem::exists(skills_root() / "from_web" / "run.js"));

  // The scheme is compared after the parser lower-cased it.
  server_.on("GET", "/other.zip", zip_answer(package_zip("other")));
  std::string upper = server_.origin() + "/other.zip";
  // Replaces the first four characters of the origin, its http, and leaves host, port and path
  // alone.
  upper.replace(0, 4, "HTTP");
  answer = install(upper);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The answer is the whole list and not just the new skill, so from_web from the first install is
  // counted too.
  EXPECT_EQ(answer->size(), 2u);
}

TEST_F(InstallFromUrl, RefusedAddressesAndFailedDownloads) {
  server_.on("GET", "/missing.zip", ScriptedResponse::text(404, "no"));
  // This archive downloads without trouble and fails only when it is unpacked. That is why its
  // error names the address as the thing that failed to install, while the 404 is reported as a
  // failed download.
  server_.on("GET", "/bad.zip", zip_answer(make_zip({{"../x", "y"}})));
  struct Case {
    const char* what;
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"ftp", "ftp://127.0.0.1/pkg.zip", "URL only supports http or https."},
      {"file", "file:///etc/passwd", "URL only supports http or https."},
      {"status", server_.origin() + "/missing.zip", "Download failed: HTTP 404 Not Found"},
      {"unsafe archive", server_.origin() + "/bad.zip",
       "Failed to install " + server_.origin() + "/bad.zip: ZIP 包含不安全路径：../x"},
  };
  for (const Case& c : cases) {
    auto answer = install(c.url);
    ASSERT_FALSE(answer.ok()) << c.what;
    EXPECT_EQ(answer.error(), c.expected) << c.what;
  }
  auto empty = install("");
  ASSERT_FALSE(empty.ok());
  EXPECT_FALSE(empty.error().empty());
  // A refused connection has no HTTP status. The rest of the text is not pinned, but it must name
  // the host so that the user can see which address failed.
  auto refused = install(fakes::FakeProvider::refused_origin() + "/x.zip");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();

  // The same 404 under another interface language: the words in front are translated, the status
  // line is not.
  set_ui_language("zh-CN");
  auto zh = install(server_.origin() + "/missing.zip");
  ASSERT_FALSE(zh.ok());
  EXPECT_EQ(zh.error(), "下载失败: HTTP 404 Not Found");
  EXPECT_EQ(count(), 0);
}

TEST_F(InstallFromUrl, DownloadsStopAtTheSizeLimit) {
  skills::install::DownloadLimits limits;
  // The limit is inclusive. 1000 bytes pass and 1001 are refused.
  limits.max_bytes = 1000;
  server_.on("GET", "/exact", ScriptedResponse::text(200, std::string(1000, 'a')));
  server_.on("GET", "/declared", ScriptedResponse::text(200, std::string(1001, 'a')));
  ScriptedResponse streamed;
  // Each chunk of 600 is below the limit on its own and only the sum of 1200 exceeds it, so the
  // check has to run on the total received so far.
  streamed.chunks = {ScriptedChunk{std::string(600, 'a')}, ScriptedChunk{std::string(600, 'a')}};
  server_.on("GET", "/streamed", streamed);

  auto exact = download("/exact", limits);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->size(), 1000u);
  for (const char* path : {"/declared", "/streamed"}) {
    auto over = download(path, limits);
    ASSERT_FALSE(over.ok()) << path;
    // The text is fixed and does not depend on the limit that was passed in.
    EXPECT_EQ(over.error(), "Skill ZIP exceeds the 50 MB limit.") << path;
  }
}

TEST_F(InstallFromUrl, ASilentServerEndsTheDownload) {
  skills::install::DownloadLimits limits;
  // Short enough to keep the test quick. The server sends nothing, so this timeout is what ends
  // the call.
  limits.idle_timeout = std::chrono::milliseconds(300);
  server_.on("GET", "/stall", ScriptedResponse::stall());
  auto stalled = download("/stall", limits);
  // The stalled response is released before the first assertion, because a failing ASSERT returns
  // from the test at once and would skip the release.
  server_.release_stalls();
  ASSERT_FALSE(stalled.ok());
  EXPECT_NE(stalled.error().find("/stall"), std::string::npos) << stalled.error();
}

}  // namespace
