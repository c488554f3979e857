// GitHub URLs: recognition, the README through the API and its fallbacks,
// and file pages read as raw text, against a local stand-in for the API and
// raw-file hosts.
#include <string>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "web_import/github.h"
#include "web_import/page_fetch.h"

namespace {

using namespace web_import;
using namespace web_import::extract;
using fakes::FakeProvider;
using fakes::ScriptedResponse;

// Empty path pieces are skipped, repeated .git endings are cut from the name, and query and
// fragment play no part. A blob address needs at least one piece after the ref, so blob/main alone
// is no target. Percent escapes are kept, not decoded.
TEST(ParseGithubUrl, RepositoriesFilesAndEverythingElse) {
  struct Case {
    std::string url;
    std::string expected;  // "repo owner/name", "blob owner/name@ref:path" or "none"
  };
  const Case cases[] = {
      {"https://github.com/owner/proj", "repo owner/proj"},
      {"https://github.com/owner/proj/", "repo owner/proj"},
      {"https://github.com//owner//proj.git.git?tab=readme#top", "repo owner/proj"},
      {"https://github.com/owner/proj/blob/main/docs/sub/guide.md", "blob owner/proj@main:docs/sub/guide.md"},
      {"https://github.com/owner/proj/blob/main", "none"},
      {"https://github.com/owner/proj/tree/main/docs", "none"},
      {"https://github.com/owner/proj/issues", "none"},
      {"https://github.com/owner", "none"},
      {"https://github.com/o%20x/p", "repo o%20x/p"},
  };
  for (const Case& c : cases) {
    auto target = github::parse_github_url(Url::parse(c.url).value());
    std::string got = "none";
    // The optional must be tested before the variant is looked at, since holds_alternative needs a
    // value to work on. An empty target leaves got at "none".
    if (target && std::holds_alternative<github::RepositoryTarget>(*target)) {
      const auto& repo = std::get<github::RepositoryTarget>(*target);
      got = "repo " + repo.owner + "/" + repo.repo;
    } else if (target) {
      const auto& blob = std::get<github::BlobTarget>(*target);
      got = "blob " + blob.owner + "/" + blob.repo + "@" + blob.ref + ":" + blob.path;
    }
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

// Padding is required: the first text without its closing "=" is refused, and so is a "=" before
// the last character or a sign outside the alphabet. Empty input is a success with an empty
// result, not a failure.
TEST(DecodeBase64, StrictStandardAlphabet) {
  EXPECT_EQ(github::decode_base64("SGVsbG8="), "Hello");
  EXPECT_EQ(github::decode_base64("SGk="), "Hi");
  EXPECT_EQ(github::decode_base64(""), "");
  EXPECT_FALSE(github::decode_base64("SGVsbG8"));
  EXPECT_FALSE(github::decode_base64("SG=k"));
  EXPECT_FALSE(github::decode_base64("SGV$bG8="));
}

// Page fetches run against one local server that plays the web, API and raw hosts, so a test can
// check both the page it gets and which requests were made on the way. Routes are scripted in each
// test before the fetch.
class Github : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.request_timeout = std::chrono::milliseconds(5000);
    // The stand-in serves the web pages, the API and the raw files at once.
    settings_.github = {"127.0.0.1", "localhost", fake_.origin(), fake_.origin()};
    // The client is built from settings_ as they stand here, after the hosts are filled in. A test
    // that changes settings_ later builds the client again.
    client_ = std::make_unique<CrawlClient>(CrawlClient::create(settings_).value());
  }

  // Tests pass just the path; it is joined to the address of the fake server, whose host is the
  // one the settings name as the GitHub web host.
  Result<html::FetchedPage> fetch(const std::string& path) {
    return html::fetch_page(*client_, Url::parse(fake_.origin() + path).value());
  }

  // Members are destroyed in reverse order, so the client goes first and the server it talks to
  // goes last.
  FakeProvider fake_;
  CrawlSettings settings_;
  std::unique_ptr<CrawlClient> client_;
};

TEST_F(Github, ReadmeThroughTheApiOnTheDefaultBranch) {
  fake_.on("GET", "/repos/owner/proj", ScriptedResponse::json_answer(200, {{"default_branch", "dev"}}));
  // "# Project\n\nIntro text for the project." in Base64, wrapped as the API wraps it.
  fake_.on("GET", "/repos/owner/proj/readme",
           ScriptedResponse::json_answer(200, {{"content", "IyBQcm9qZWN0CgpJbnRyby\nB0ZXh0IGZvciB0aGUgcHJvamVjdC4=\n"},
                                               {"encoding", "base64"},
                                               {"name", "README.md"}}));
  // The ".git" ending and the closing slash are dropped for the API paths, yet the page keeps the
  // address as it was asked for. The line breaks inside the encoded content must not stop the
  // decoding.
  auto page = fetch("/owner/proj.git/");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->page.url, fake_.origin() + "/owner/proj.git/");
  EXPECT_EQ(page->page.status_code, 200);
  EXPECT_EQ(page->page.title, "Project");
  EXPECT_EQ(page->page.markdown, "# Project\n\nIntro text for the project.");
  EXPECT_EQ(page->page.extractor, "github/readme-api");
  EXPECT_FLOAT_EQ(page->page.confidence, 0.98f);
  EXPECT_EQ(page->page.diagnostics.front(), "Fetched README through GitHub API on branch dev.");
  // The text came through the API and not from loading the page itself, so no page response is
  // attached. An ordinary page does carry one, as the last test in this fixture shows.
  EXPECT_FALSE(page->response.has_value());
  auto readme = fake_.requests_to("GET", "/repos/owner/proj/readme");
  // The size is asserted first because the checks below index the first request.
  ASSERT_EQ(readme.size(), 1u);
  EXPECT_EQ(readme[0].target, "/repos/owner/proj/readme?ref=dev");
  EXPECT_EQ(readme[0].header("accept"), "application/vnd.github+json");
}

// A failed repository lookup does not end the fetch: the branch becomes main and the README is
// still requested. Content without an encoding field is used undecoded, and with no heading in it
// the title is built from owner and name.
TEST_F(Github, BranchFallsBackToMainAndPlainContentIsTakenAsItIs) {
  fake_.on("GET", "/repos/owner/proj", ScriptedResponse::text(500, "down"));
  fake_.on("GET", "/repos/owner/proj/readme", ScriptedResponse::json_answer(200, {{"content", "no heading here"}}));
  auto page = fetch("/owner/proj");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->page.title, "owner/proj README");
  EXPECT_EQ(page->page.diagnostics.front(), "Fetched README through GitHub API on branch main.");
  EXPECT_EQ(fake_.requests_to("GET", "/repos/owner/proj/readme")[0].target, "/repos/owner/proj/readme?ref=main");
}

// Once the API answer names a download address, that address decides the outcome. A body of white
// space there is an error, and the usual README names under the branch are not tried afterwards.
TEST_F(Github, UndecodableContentFollowsTheDownloadAddressOnly) {
  fake_.on("GET", "/repos/owner/proj/readme",
           ScriptedResponse::json_answer(200, {{"content", "!!not base64!!"},
                                               {"encoding", "base64"},
                                               {"download_url", fake_.origin() + "/dl/README.md"}}));
  fake_.on("GET", "/dl/README.md", ScriptedResponse::text(200, "  \n "));
  auto page = fetch("/owner/proj");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error(), "Raw GitHub response was empty.");
  EXPECT_TRUE(fake_.requests_to("GET", "/owner/proj/main/README.md").empty());

  // Scripting the same path again must take the place of the blank answer, or the second fetch
  // would fail like the first.
  fake_.on("GET", "/dl/README.md", ScriptedResponse::text(200, "# Raw Title\ntext"));
  auto raw = fetch("/owner/proj");
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->page.extractor, "github/readme-raw");
  EXPECT_EQ(raw->page.title, "Raw Title");
  EXPECT_EQ(raw->page.diagnostics.back(), "Fetched GitHub content from " + fake_.origin() + "/dl/README.md.");
}

// The names go README.md, README.mdx, README.txt, readme.md. The hit on the third ends the search,
// so the fourth is not requested; for the empty repository the search runs on to readme.md before
// it gives up.
TEST_F(Github, RawNamesAreTriedInOrderThenTheRepositoryFails) {
  fake_.on("GET", "/owner/proj/main/README.txt", ScriptedResponse::text(200, "plain readme"));
  auto page = fetch("/owner/proj");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page->page.extractor, "github/readme-raw");
  EXPECT_EQ(fake_.requests_to("GET", "/owner/proj/main/README.md").size(), 1u);
  EXPECT_EQ(fake_.requests_to("GET", "/owner/proj/main/README.mdx").size(), 1u);
  EXPECT_TRUE(fake_.requests_to("GET", "/owner/proj/main/readme.md").empty());

  // Another repository name keeps these request counts apart from those of the first fetch.
  auto none = fetch("/owner/empty");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "GitHub README could not be fetched through API or raw URLs.");
  EXPECT_EQ(fake_.requests_to("GET", "/owner/empty/main/readme.md").size(), 1u);
}

// A refused connection is treated differently from an answer without a README: the fetch fails at
// once. The raw host still points at the running server, so a fallback request would be recorded
// there and the last check would catch it.
TEST_F(Github, ReadmeRequestThatCannotConnectFailsWithoutFallbacks) {
  settings_.github.api_origin = FakeProvider::refused_origin();
  // The new API address takes effect through a fresh client.
  client_ = std::make_unique<CrawlClient>(CrawlClient::create(settings_).value());
  auto page = fetch("/owner/proj");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(fake_.requests_to("GET", "/owner/proj/main/README.md").empty());
}

TEST_F(Github, FilePagesAndRawHostAreReadAsRawText) {
  // The blob address turns into a raw path by dropping the "blob" piece:
  // owner/proj/blob/dev/docs/sub/guide.md is read from owner/proj/dev/docs/sub/guide.md. The odd
  // content type does not keep the text from being accepted.
  fake_.on("GET", "/owner/proj/dev/docs/sub/guide.md", ScriptedResponse::text(200, "## Guide\nsteps", "text/x-weird"));
  auto blob = fetch("/owner/proj/blob/dev/docs/sub/guide.md");
  ASSERT_TRUE(blob.ok()) << blob.error();
  EXPECT_EQ(blob->page.extractor, "github/blob-raw");
  EXPECT_FLOAT_EQ(blob->page.confidence, 0.95f);
  // The body has just a level-two heading, which does not become the title, so the file name is
  // used.
  EXPECT_EQ(blob->page.title, "guide.md");
  EXPECT_EQ(blob->page.url, fake_.origin() + "/owner/proj/blob/dev/docs/sub/guide.md");

  // The same server is reached under its second host name, localhost, which the settings list as
  // the raw host. The path therefore needs no rewriting and the extractor differs from the blob
  // case.
  auto raw = html::fetch_page(*client_, Url::parse("http://localhost:" + std::to_string(fake_.port()) +
                                                   "/owner/proj/dev/docs/sub/guide.md").value());
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(raw->page.extractor, "github/raw");

  // Four pieces without a file: an ordinary page.
  fake_.on("GET", "/owner/proj/blob/dev", ScriptedResponse::text(200, "listing"));
  auto ordinary = fetch("/owner/proj/blob/dev");
  ASSERT_TRUE(ordinary.ok()) << ordinary.error();
  EXPECT_EQ(ordinary->page.extractor, "text/raw");
  EXPECT_TRUE(ordinary->response.has_value());
}

}  // namespace
