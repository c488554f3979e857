/*
 * Fixes the answers of web_search along its three routes. A query that refers to a repository is
 * summarised from the GitHub API, one that mentions the current project is summarised from the
 * files of the project folder, and other queries start two search engines at once, of which the
 * first usable page wins. Fakes stand in for the engines and the API, and scratch folders for the
 * project. Tests that race engines also set the project start to an empty folder, so that the
 * project route finds nothing. Apart from a missing query, the failures shown here are successful
 * results that describe what went wrong.
 */
#include "skills/builtins/web_search.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "../tools/tools_fixture.h"
#include "skills/builtins/local_project.h"
#include "support/launched_from.h"
#include "support/temp_dir.h"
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

// Arguments that can't be used fall back to defaults instead of failing, and only the query is
// required. The second engine follows from the first: DuckDuckGo beside Bing, and Bing beside
// either of the others.
TEST(WebSearchArgs, ProviderCountAndLanguage) {
  struct Case {
    json arguments;
    bool is_zh;
    SearchEngine first, second;
    int64_t max_results;
    std::string language;
  };
  using E = SearchEngine;
  // The provider is trimmed and compared without regard to case, and unknown names give Bing.
  // Integers from 0 upwards are clamped to 1..10, so 0 gives 1 and 25 gives 10, while -2, 3.5 and
  // "7" give the default of 5. A blank language falls back to that of the interface.
  const std::vector<Case> cases = {
      {{{"query", "q"}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}}, true, E::Bing, E::DuckDuckGo, 5, "zh-CN"},
      {{{"query", "q"}, {"provider", " GOOGLE "}}, false, E::Google, E::Bing, 5, "en-US"},
      {{{"query", "q"}, {"provider", "谷歌"}}, false, E::Google, E::Bing, 5, "en-US"},
      {{{"query", "q"}, {"provider", "DDG"}}, false, E::DuckDuckGo, E::Bing, 5, "en-US"},
      {{{"query", "q"}, {"provider", "duck"}}, false, E::DuckDuckGo, E::Bing, 5, "en-US"},
      {{{"query", "q"}, {"provider", "baidu"}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}, {"provider", 3}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}, {"maxResults", 0}}, false, E::Bing, E::DuckDuckGo, 1, "en-US"},
      {{{"query", "q"}, {"maxResults", 25}}, false, E::Bing, E::DuckDuckGo, 10, "en-US"},
      {{{"query", "q"}, {"maxResults", -2}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}, {"maxResults", 3.5}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}, {"maxResults", "7"}}, false, E::Bing, E::DuckDuckGo, 5, "en-US"},
      {{{"query", "q"}, {"language", "   "}}, true, E::Bing, E::DuckDuckGo, 5, "zh-CN"},
      {{{"query", "q"}, {"language", " fr "}}, true, E::Bing, E::DuckDuckGo, 5, "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto args = read_web_search_args(c.arguments, c.is_zh);
    ASSERT_TRUE(args.ok()) << args.error();
    EXPECT_EQ(args->query, "q");
    EXPECT_EQ(args->first, c.first);
    EXPECT_EQ(args->second, c.second);
    EXPECT_EQ(args->maxResults, c.max_results);
    EXPECT_EQ(args->language, c.language);
  }

  // A query of another type, one of blanks only (the ideographic space U+3000 included) and
  // arguments that are not an object all count as missing. No engine is redirected in this test,
  // so the refusal has to come before one is asked.
  for (const json& missing : {json::object(), json{{"query", 5}}, json{{"query", " \u3000"}}, json::array()}) {
    auto args = web_search(missing, "", false);
    ASSERT_FALSE(args.ok());
    EXPECT_EQ(args.error(), "Missing argument: query");
  }
  EXPECT_EQ(web_search(json::object(), "", true).error(), "缺少参数：query");
}

// An address on github.com is looked for first and settles the matter; without one, a word of the
// form owner/repo is enough, whatever it means in the sentence.
TEST(WebSearchRepository, ReferencesInQueries) {
  struct Case {
    std::string query;
    std::optional<std::string> repository;  // "owner/repo"
  };
  // "tcp/ip" is taken as a repository, while "2024/25" is not. Punctuation around a word is
  // dropped, the Chinese full stop included, and "a/b.c/d" keeps its first two parts. The third
  // query holds the well-formed pair tools/kit and still gives nothing, because its address names
  // an owner only.
  const std::vector<Case> cases = {
      {"look at https://github.com/acme/rocket.git please", "acme/rocket"},
      {"see github.com/acme/rocket/tree/main/src", "acme/rocket"},
      {"github.com/acme only, though tools/kit is a word", std::nullopt},  // the address alone decides
      {"what is tcp/ip", "tcp/ip"},
      {"season 2024/25", std::nullopt},
      {"compare (torvalds/linux), please", "torvalds/linux"},
      {"文档在 acme/rocket。", "acme/rocket"},
      {"a/b.c/d", "a/b.c"},
      {"x/y@z", std::nullopt},
      {"/leading", std::nullopt},
      {"plain words only", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto ref = find_repo_reference(c.query);
    ASSERT_EQ(ref.has_value(), c.repository.has_value());
    if (ref) {
      EXPECT_EQ(ref->owner + "/" + ref->repo, *c.repository);
    }
  }
}

// Fixture with a fake for each engine, so that a test decides which of them answers, fails, lags
// or stalls.
class WebSearchRace : public WebToolsTest {
 protected:
  void SetUp() override {
    point(kBingBaseUrlEnv, bing.origin());
    point(kDuckDuckGoBaseUrlEnv, ddg.origin());
    point(kGoogleBaseUrlEnv, google.origin());
  }
  // An engine that lost the race may still be waiting on a stalled answer when the test ends, so
  // the stalls are released before the base teardown and before the fakes are destroyed.
  void TearDown() override {
    for (FakeProvider* fake : {&bing, &ddg, &google}) fake->release_stalls();
    WebToolsTest::TearDown();
  }

  // Runs a search with limits short enough for a test. Tests that need another waiting time build
  // their own options and must set projectStart themselves.
  Result<std::string> search(const json& arguments, const std::string& request_id = "", bool is_zh = false) {
    WebSearchOptions options;
    options.wait = 3000ms;
    options.engineLimits = SearchHttpLimits{2000ms, 5000ms};
    options.projectStart = scratch.path();  // no project above a fresh temporary folder
    return web_search(arguments, request_id, is_zh, options);
  }

  FakeProvider bing, ddg, google;
  tools_test::Scratch scratch;
};

// Bing's failure arrives first and must not end the race: the answer waits for DuckDuckGo, which
// comes 200 ms later, and then says nothing of the failure.
TEST_F(WebSearchRace, TheFirstUsablePageWins) {
  bing.on("GET", "/search", ScriptedResponse::text(500, "down"));
  ddg.on("GET", "/html/",
         delayed(html("<p>Result one</p><a href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2F\">a</a>"), 200ms));

  auto answer = search({{"query", "  rust news  "}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            "Status: ok\n"
            "Search provider: DuckDuckGo\n"
            "Query: rust news\n"
            "Current URL: " + ddg.origin() + "/html/?q=rust+news\n"
            "Verification note: search snippets alone are not enough for a final news or latest-information digest. "
            "Fetch candidate source pages, verify title/source/date/link, and if fewer verified items are available "
            "than requested, say so instead of inventing more.\n"
            "Candidate source URLs:\n"
            "  1. https://a.example/\n"
            "Search result text:\n"
            "Result one\na");
}

// A page with text but no links is still a usable result, and a line in the list of sources says
// that none were found. maxResults reaches Google as num=3.
TEST_F(WebSearchRace, AnOutcomeWithoutLinksSaysSo) {
  google.on("GET", "/search", html("<p>只有文本</p>"));
  // Bing is the second engine and never answers, so the result shows that a usable page ends the
  // wait without it.
  bing.on("GET", "/search", ScriptedResponse::stall());
  auto answer = search({{"query", "q"}, {"provider", "Google"}, {"maxResults", 3}}, "", true);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->starts_with("状态: ok\n搜索来源: Google\n搜索词: q\n当前 URL: " + google.origin() +
                                  "/search?q=q&num=3\n核验要求："))
      << *answer;
  EXPECT_TRUE(answer->ends_with("候选来源链接：\n  （这个搜索页没有提取到明确来源链接）\n搜索结果文本:\n只有文本")) << *answer;
}

// When both engines fail, the lines follow the order in which the failures arrived, not the order
// of preference.
TEST_F(WebSearchRace, EveryFailureIsListedInArrivalOrder) {
  // Bing is the preferred engine, and the delay of 300 ms puts its line second. DuckDuckGo's page
  // loads without an HTTP error and is counted as a failure because of its text.
  bing.on("GET", "/search", delayed(ScriptedResponse::text(502, "bad"), 300ms));
  ddg.on("GET", "/html/", html("<p>verify you are human</p>"));
  auto answer = search({{"query", "q"}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            "Status: recoverable_error\nQuery: q\nFailure summary:\n"
            "DuckDuckGo returned a bot verification page. Search URL: " + ddg.origin() + "/html/?q=q\n"
            "Bing failed: HTTP 502");
}

// With no outcome from either engine there is nothing to list, so one sentence about the time-out
// takes the place of the failure lines.
TEST_F(WebSearchRace, NoAnswerInTimeGivesTheTimeOutText) {
  bing.on("GET", "/search", ScriptedResponse::stall());
  ddg.on("GET", "/html/", ScriptedResponse::stall());
  WebSearchOptions options;
  // This wait has to run out before the engines' own limits do; otherwise their failures would be
  // listed instead of the time-out sentence.
  options.wait = 400ms;
  options.projectStart = scratch.path();
  auto answer = web_search({{"query", "q"}}, "", true, options);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "状态: recoverable_error\n搜索词: q\n失败摘要:\n免费搜索源超时，没有返回可用结果。");
}

// A cancelled search is a successful result, where a cancelled page fetch is an error. Failures
// collected up to then are kept, and the cancellation is added as the last line.
TEST_F(WebSearchRace, CancellationEndsTheWaitWithASuccessText) {
  bing.on("GET", "/search", ScriptedResponse::stall());
  ddg.on("GET", "/html/", ScriptedResponse::text(404, "gone"));
  CancellableRequest request;
  // The refusal from DuckDuckGo arrives first; the cancellation comes after.
  std::thread canceller([&] {
    ddg.wait_for_requests(1);
    // The request being received doesn't mean that its 404 has been handled yet. The pause gives
    // the failure time to be recorded, since the expected text lists it before the cancellation.
    std::this_thread::sleep_for(500ms);
    request.cancel();
  });
  WebSearchOptions options;
  // Long enough that the wait can't run out before the cancellation, with Bing stalled and one
  // engine already failed.
  options.wait = 20000ms;
  options.projectStart = scratch.path();
  auto answer = web_search({{"query", "q"}}, request.id(), false, options);
  // Joined before the assertions, which may return early while a joinable thread would end the
  // process.
  canceller.join();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Status: recoverable_error\nQuery: q\nFailure summary:\nDuckDuckGo failed: HTTP 404\nGeneration cancelled.");
}

// Fixture that sends the repository route to a fake API. Queries here refer to a repository, so no
// engine needs a fake.
class WebSearchGithub : public WebToolsTest {
 protected:
  void SetUp() override { point(kGithubApiBaseUrlEnv, api.origin()); }

  FakeProvider api;
};

// Metadata and releases come from two requests and form one answer. Two limits apply to the
// releases: up to 10 are asked for, following maxResults, but no more than five are listed.
TEST_F(WebSearchGithub, RepositorySummaryWithReleases) {
  api.on("GET", "/repos/acme/rocket",
         ScriptedResponse::json_answer(200, {{"description", "  Fast rockets  "},
                                             {"html_url", "https://github.com/acme/rocket"},
                                             {"updated_at", "2026-01-02T03:04:05Z"},
                                             {"stargazers_count", 42}}));
  // Eight entries of uneven quality. A null name falls back to the tag, an empty name does not and
  // leaves the line blank, and an entry that is not an object is listed as "release". The five
  // listed are these four and the first "old".
  json releases = json::array();
  releases.push_back({{"name", "v2"}, {"published_at", "2026-01-01"}, {"html_url", "https://r/2"}});
  releases.push_back({{"name", nullptr}, {"tag_name", "v1.9"}});
  releases.push_back("not an object");
  releases.push_back({{"name", ""}, {"tag_name", "v1.7"}});
  for (int i = 0; i < 4; ++i) releases.push_back({{"tag_name", "old"}});
  api.on("GET", "/repos/acme/rocket/releases", ScriptedResponse::json_answer(200, releases));

  auto answer = web_search({{"query", "https://github.com/acme/rocket.git"}, {"maxResults", 25}}, "", false);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Name, date and link are joined by single spaces even when they are missing, which is why
  // several of the expected lines end in blanks.
  EXPECT_EQ(*answer,
            "Status: ok\nSearch provider: GitHub\nQuery: https://github.com/acme/rocket.git\n"
            "Repository: acme/rocket\nDescription: Fast rockets\nURL: https://github.com/acme/rocket\n"
            "Updated: 2026-01-02T03:04:05Z\nStars: 42\nRecent releases:\n"
            "  - v2 2026-01-01 https://r/2\n  - v1.9  \n  - release  \n  -   \n  - old  ");

  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The 25 asked for has become 10 by the clamp on maxResults.
  EXPECT_EQ(requests[1].target, "/repos/acme/rocket/releases?per_page=10");
  EXPECT_EQ(requests[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].header("user-agent"), "Veltrin/0.5 web_search");
  // The request carries no credentials.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
}

TEST_F(WebSearchGithub, FailedRequestsDegradeLineByLine) {
  // Unknown repository: the metadata line says why; the releases failure is silent.
  auto missing = web_search({{"query", "what is tcp/ip"}}, "", true);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, "状态: ok\n搜索来源: GitHub\n搜索词: what is tcp/ip\n仓库: tcp/ip\n仓库元信息不可用: HTTP 404");

  api.on("GET", "/repos/a/b", ScriptedResponse::text(200, "{not json", "application/json"));
  // An empty list of releases leaves out its heading too, so the metadata line is the last one.
  api.on("GET", "/repos/a/b/releases", ScriptedResponse::json_answer(200, json::array()));
  auto garbled = web_search({{"query", "a/b"}}, "", false);
  ASSERT_TRUE(garbled.ok());
  EXPECT_TRUE(garbled->ends_with("Repository: a/b\nRepository metadata unavailable: response decode failed"))
      << *garbled;

  // Valid JSON that is not an object is not reported as a decoding failure: the answer just ends
  // after the repository line.
  api.on("GET", "/repos/a/b", ScriptedResponse::json_answer(200, json::array({1})));
  auto not_object = web_search({{"query", "a/b"}}, "", false);
  EXPECT_TRUE(not_object->ends_with("Repository: a/b")) << *not_object;

  // Replaces the base set by the fixture for the rest of the test. Both requests now fail to
  // connect, and again only the metadata failure is shown.
  point(kGithubApiBaseUrlEnv, FakeProvider::refused_origin());
  auto offline = web_search({{"query", "a/b"}}, "", false);
  EXPECT_TRUE(offline->ends_with("Repository metadata unavailable: network connection failed")) << *offline;
}

class LocalProject : public testing::Test {
 protected:
  tools_test::Scratch dir;
};

// The search for a project climbs from the given folder, here two levels up from proj/deep/er, and
// the folder it finds is the one named in the answer.
TEST_F(LocalProject, SummarisesTheNearestProjectFolder) {
  dir.write("proj/package.json", R"({"name": "demo-app", "version": "1.2.3"})");
  // The reader of the manifest ignores sections: the version is taken from [deps], as the first
  // line with that key, and a line ending in CR LF leaves no trace in the value.
  dir.write("proj/manifest.toml", "[package]\nname = \"shell-demo\"\r\n[deps]\nversion=\"9\"\n");
  // Headings and blank lines are left out of the excerpt, and the other lines are trimmed on both
  // sides.
  dir.write("proj/README.md", "# Title\n\n## Sub\nFirst line.  \n  Second line\n");
  std::filesystem::create_directories(dir.path() / "proj/deep/er");

  auto summary = local_project_summary_from(dir.path() / "proj/deep/er", "本项目 status", false);
  ASSERT_TRUE(summary.has_value());
  const std::string folder = (dir.path() / "proj").string();
  EXPECT_EQ(*summary,
            "Status: ok\nSearch provider: Local project\nQuery: 本项目 status\nProject path: " + folder +
                "\npackage.json: name=demo-app version=1.2.3\nmanifest.toml: name=shell-demo version=9\n"
                "README excerpt:\nFirst line.\nSecond line");
}

// The program works in a folder of its own once started; the project it was
// launched from is still the one "current project" summarises.
TEST_F(LocalProject, ComesFromTheLaunchFolderNotTheWorkingFolder) {
  dir.write("proj/package.json", R"({"name": "launched", "version": "2.0.0"})");
  support::TempDir data("veltrin-data");
  // Sets up the launch folder and the working folder as two different places for the rest of the
  // test.
  support::LaunchedFrom launched(dir.path() / "proj", data.path());
  // Guards the premise: if the working folder were the project itself, the answer would be right
  // whichever of the two was used.
  ASSERT_NE(std::filesystem::current_path(), std::filesystem::canonical(dir.path() / "proj"));
  // No options are passed, so the start folder is the program's default, which is what this test
  // is about.
  auto answer = web_search({{"query", "current project"}}, "", false);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->starts_with("Status: ok\nSearch provider: Local project\nQuery: current project\nProject path: " +
                                  std::filesystem::canonical(dir.path() / "proj").string() +
                                  "\npackage.json: name=launched version=2.0.0"))
      << *answer;
}

TEST_F(LocalProject, OptionalElementsDropOut) {
  // A numeric version and no name give no package line; headings only give no README.
  dir.write("p/package.json", R"({"version": 3})");
  // The manifest is found under src/shell as well as in the project folder itself. It has no
  // version, and its line then keeps an empty "version=", whereas a package.json without usable
  // values gives no line.
  dir.write("p/src/shell/manifest.toml", "name = \"demo\"\n");
  dir.write("p/README.md", "# Only\n\n## Headings\n");
  auto summary = local_project_summary_from(dir.path() / "p", "local project", true);
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, "状态: ok\n搜索来源: Local project\n搜索词: local project\n项目路径: " + (dir.path() / "p").string() +
                          "\nmanifest.toml: name=demo version=");

}

// The program may run inside a workspace, where a tool's child can plant a
// README that is a link to a key and a manifest that is a pipe: neither is
// read, and the pipe holds nothing up.
TEST_F(LocalProject, PlantedLinksAndPipesAreNotRead) {
  // The key lies outside the project folder q, where only the link leads to it.
  dir.write("id_rsa", "PRIVATE KEY");
  dir.write("q/package.json", R"({"name": "q", "version": "1"})");
  // A relative link target is resolved from the folder that holds the link, so this one points to
  // id_rsa one level above q.
  std::filesystem::create_symlink("../id_rsa", dir.path() / "q/README.md");
  // Opening a pipe for reading normally blocks until someone opens it for writing, and no one does
  // here.
  ASSERT_EQ(::mkfifo((dir.path() / "q/manifest.toml").c_str(), 0600), 0);

  // Run on another thread so that a summary stuck on the pipe becomes a reported failure instead
  // of hanging the test program.
  auto pending = std::async(std::launch::async,
                            [&] { return local_project_summary_from(dir.path() / "q", "local project", false); });
  if (pending.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a pipe held the summary";
    // Opening the writing end releases a reader blocked in open, and without that the get below
    // would wait forever. O_NONBLOCK makes this open fail at once when no reader is there, hence
    // the check on writer.
    int writer = ::open((dir.path() / "q/manifest.toml").c_str(), O_WRONLY | O_NONBLOCK);  // lets it go on
    if (writer >= 0) ::close(writer);
  }
  auto summary = pending.get();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->find("PRIVATE KEY"), std::string::npos) << *summary;
  // The ordinary file beside the planted ones is still read, and it gives the last line of the
  // summary.
  EXPECT_TRUE(summary->ends_with("package.json: name=q version=1")) << *summary;
}

// The Git lines come from a real repository made by the git command. The package.json that doesn't
// parse gives no line and doesn't stop the rest.
TEST_F(LocalProject, GitRemoteAndLatestCommit) {
  dir.write("g/package.json", "not json");
  const std::string folder = (dir.path() / "g").string();
  // ASSERT in a lambda leaves only the lambda, so after a failed command the test goes on to the
  // next one with the failure recorded.
  auto git = [&](const std::string& args) {
    std::string command = "git -C '" + folder + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };
  git("init -q");
  git("remote add origin https://example.com/g.git");
  // The identity is given on the command line because the machine may have none configured, and
  // --allow-empty is needed because nothing has been added to the repository.
  git("-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m 'first commit'");

  auto summary = local_project_summary_from(dir.path() / "g", "veltrin", false);
  ASSERT_TRUE(summary.has_value());
  // The commit's identifier differs from run to run, so only the text before it and the subject at
  // the end are compared.
  EXPECT_NE(summary->find("\nGit\n  remote: https://example.com/g.git\n  latest commit: "), std::string::npos)
      << *summary;
  EXPECT_TRUE(summary->ends_with(" first commit")) << *summary;
  EXPECT_EQ(summary->find("package.json:"), std::string::npos);
}

// The first line with the key wins whatever its section, the key must match as a whole ("names" is
// not "name"), and triple quotes are removed like single pairs.
TEST(LocalProjectText, TomlValuesAndReadmeLines) {
  EXPECT_EQ(toml_key_value("[a]\nname = \"x\"\n[b]\nname = \"y\"", "name"), "x");
  EXPECT_EQ(toml_key_value("names = 1\nname=\"\"\"q\"\"\"", "name"), "q");
  EXPECT_EQ(toml_key_value("version = 1", "name"), std::nullopt);

  std::string many;
  for (int i = 0; i < 15; ++i) many += "line " + std::to_string(i) + "\n#skip\n\n";
  auto lines = readme_excerpt_lines(many);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.back(), "line 11");

  // The program's own name is enough, as is the Chinese phrase for the current project, while the
  // word project alone is not.
  EXPECT_TRUE(mentions_local_project("tell me about veltrin"));
  EXPECT_TRUE(mentions_local_project("当前项目的版本"));
  EXPECT_FALSE(mentions_local_project("another project"));
}

// A plain test without a fixture, so it sets the engine addresses and clears them again itself.
TEST(LocalProjectText, AQueryWithoutAProjectGoesOnToTheWeb) {
  tools_test::Scratch empty;
  WebSearchOptions options;
  options.projectStart = empty.path();
  // No project folder up to the root (the temporary folder has none above it),
  // so the query reaches the engines. Both are refused at once, so the answer
  // comes when both have failed: no engine thread is left running to read
  // the real addresses after the overrides are cleared.
  env::set_for_testing(kBingBaseUrlEnv, FakeProvider::refused_origin());
  env::set_for_testing(kDuckDuckGoBaseUrlEnv, FakeProvider::refused_origin());
  auto answer = web_search({{"query", "current project"}}, "", false, options);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // overrides in force for later tests.
  env::clear_testing_overrides();
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->starts_with("Status: recoverable_error\nQuery: current project\n")) << *answer;
}

}  // namespace
