/*
 * Follows an update check from its parts to the whole command. The first tests cover version
 * parsing, manifest parsing, choosing the address and building the answer as plain functions. The
 * fixture then points the manifest address at a local fake server, fixes the clock and runs the
 * real commands, looking at the answer, the stored settings and the log. Fetch problems come back
 * inside a successful answer, while a missing package for this platform or a poisoned lock fails
 * the command. The last test looks at the built-in configuration alone.
 */
#include "maintenance/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_provider.h"
#include "logs/log.h"
#include "logs/redact.h"
#include "maintenance/update_manifest.h"
#include "maintenance_fixture.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;
using maintenance_test::StateTest;
using update::VersionTriple;

// A fixed time lets tests compare the stored time of the last check exactly.
constexpr int64_t kNow = 1'717'000'000'123;

TEST(UpdateVersion, ParsesTriplesTheWayReleasesAreWritten) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> expected;
  };
  // Whitespace around the text is dropped, but a space inside it is refused. Major and minor must
  // be numbers as a whole, while patch is read up to its first non-digit, so "10rc1" gives 10.
  // Each number has to fit 32 bits: 4294967295 is the largest accepted, and one more makes the
  // whole version invalid.
  const Case cases[] = {
      {"1.2.3", VersionTriple{1, 2, 3}},
      {"  v1.10.0\t", VersionTriple{1, 10, 0}},
      {"vv1.2.3", VersionTriple{1, 2, 3}},          // every leading v goes
      {"V1.2.3", std::nullopt},                     // only lower case
      {"1.2.3-rc1", VersionTriple{1, 2, 3}},        // patch keeps its leading digits
      {"1.2.10rc1", VersionTriple{1, 2, 10}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},          // pieces after the third ignored
      {"+1.+2.3", VersionTriple{1, 2, 3}},
      {"1.2.+3", std::nullopt},                     // patch must start with a digit
      {"4294967295.0.0", VersionTriple{4294967295u, 0, 0}},
      {"4294967296.0.0", std::nullopt},
      {"1.2.4294967296", std::nullopt},
      {"1.2", std::nullopt},
      {"2.0", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x.3", std::nullopt},
      {"1 .2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_version(c.text), c.expected) << c.text;
}

TEST(UpdateVersion, NewerComparesNumbersNotTexts) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  // Compared as text, "1.10.0" would sort before "1.9.9"; as numbers, 10 beats 9. When either side
  // does not parse, as with "2.0" or "not-a-version", the answer is false, so no update is offered
  // on a guess. Suffixes and fourth pieces do not count, which makes "1.2.3-rc1" equal to "1.2.3".
  const Case cases[] = {
      {"v1.10.0", "1.9.9", true},   {"1.2.3-rc1", "1.2.3", false}, {"2.0", "1.0.0", false},
      {"9.9.9", "not-a-version", false}, {"0.6.0", "0.6.0", false}, {"0.5.9", "0.6.0", false},
      {"0.6.1", "0.6.0", true},     {"1.0.0", "0.99.99", true},    {"0.6.0", "0.6.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(UpdateManifestReader, AcceptsOptionalFieldsAndRefusesWrongShapes) {
  auto full = update::parse_manifest(R"({"version":"1.0.0","tag":"v1","notes":"n","extra":1,
      "platforms":{"linux-x86_64":{"url":"https://r/p.deb","sha256":"ab","size":12,"more":true},
                   "darwin":{"url":"u","sha256":"s"}}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->tag, "v1");
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->platforms.at("linux-x86_64").size, 12u);
  // A missing size is read as 0. The evaluation step later reports such a size as absent.
  EXPECT_EQ(full->platforms.at("darwin").size, 0u);

  auto minimal = update::parse_manifest(R"( {"version":"1.0.0","notes":null,"platforms":{}} )");
  ASSERT_TRUE(minimal.ok()) << minimal.error();
  // A missing tag becomes an empty text and null notes become an empty optional. A null tag, in
  // contrast, is refused in the cases below.
  EXPECT_EQ(minimal->tag, "");
  EXPECT_EQ(minimal->notes, std::nullopt);

  struct Bad {
    const char* body;
    const char* error_part;
  };
  // An optional field may be left out but not given with the wrong type: a missing size is fine, a
  // null, negative or fractional one is not. A repeated key, text after the closing brace and a
  // top-level array are refused as well.
  const Bad bad[] = {
      {R"({"platforms":{}})", "missing field `version`"},
      {R"({"version":"1.0.0"})", "missing field `platforms`"},
      {R"({"version":"1.0.0","tag":null,"platforms":{}})", "`tag`"},
      {R"({"version":1,"platforms":{}})", "`version`"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `sha256`"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":"u","sha256":"s","size":-1}}})", "`size`"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":"u","sha256":"s","size":1.5}}})", "`size`"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":"u","sha256":"s","size":null}}})", "`size`"},
      {R"({"version":"1","version":"2","platforms":{}})", ""},
      {R"({"version":"1","platforms":{}} x)", ""},
      {"<html>not json</html>", ""},
      {R"(["version"])", ""},
  };
  for (const auto& b : bad) {
    auto parsed = update::parse_manifest(b.body);
    ASSERT_FALSE(parsed.ok()) << b.body;
    // Searching for an empty text succeeds at position 0, so the cases with an empty error part
    // only require that parsing fails.
    EXPECT_NE(parsed.error().find(b.error_part), std::string::npos) << b.body << " -> " << parsed.error();
  }
}

TEST(UpdateManifestAddress, PrefersTheManifestUrlThenBuildsOneFromTheBase) {
  struct Case {
    std::optional<std::string> manifest;
    std::optional<std::string> base;
    std::optional<std::string> address;
  };
  // Both values are trimmed, and a blank manifest URL counts as missing. Trailing slashes of the
  // base are dropped before the fixed path is added, so a base of only slashes leaves just the
  // path. An address on the reserved example domain yields none at all, and such a manifest URL
  // does not fall back to a usable base.
  const Case cases[] = {
      {" https://r.test/m.json ", "https://other.test", "https://r.test/m.json"},
      {"   ", "https://r.test///", "https://r.test/manifest/latest.json"},
      {std::nullopt, " https://r.test ", "https://r.test/manifest/latest.json"},
      {std::nullopt, "///", "/manifest/latest.json"},  // the HTTP client refuses it later
      {"", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"https://downloads.example.com/latest.json", "https://r.test", std::nullopt},
      {std::nullopt, "https://example.com/releases", std::nullopt},
  };
  for (const auto& c : cases) {
    AppConfig config;
    config.updateManifestUrl = c.manifest;
    config.releasePublicBaseUrl = c.base;
    EXPECT_EQ(update::manifest_address(config), c.address) << c.manifest.value_or("(none)") << " | "
                                                            << c.base.value_or("(none)");
  }
}

TEST(UpdateEvaluate, FillsTheAnswerFromManifestAndAsset) {
  // The space before 1.4.0 is deliberate input: parsing the version ignores it, but the comparison
  // with the dismissed version and the reported latest version keep it.
  auto manifest = update::parse_manifest(R"({"version":" 1.4.0","tag":"","notes":"",
      "platforms":{"linux-x86_64":{"url":"https://r/p.deb","sha256":"AB"}}})")
                      .take_value();
  auto newer = update::evaluate(manifest, "1.3.0", "1.4.0");
  ASSERT_TRUE(newer.ok()) << newer.error();
  EXPECT_TRUE(newer->hasUpdate);
  EXPECT_FALSE(newer->dismissed);  // the stored value is trimmed, the manifest's is compared as written
  // An empty tag is reported as absent, while empty notes stay an empty text.
  EXPECT_EQ(newer->tag, std::nullopt);
  EXPECT_EQ(newer->notes, "");
  EXPECT_EQ(newer->size, std::nullopt);
  EXPECT_EQ(newer->downloadUrl, "https://r/p.deb");
  EXPECT_EQ(newer->sha256, "AB");

  EXPECT_TRUE(update::evaluate(manifest, "1.3.0", " 1.4.0")->dismissed);
  // An unreadable current version gives a normal answer without an update, not an error.
  EXPECT_FALSE(update::evaluate(manifest, "garbage", "")->hasUpdate);

  // Without packages, only a newer release is an error. For current version 2.0.0 the same
  // manifest still gives an answer, with no download address, because no package is looked up.
  manifest.platforms.clear();
  auto missing = update::evaluate(manifest, "1.3.0", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No update package found for platform linux-x86_64.");
  auto older = update::evaluate(manifest, "2.0.0", "");
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->latestVersion, " 1.4.0");
  EXPECT_EQ(older->downloadUrl, std::nullopt);
}

// The log path is set once per process; every entry of this binary goes here.
const fs::path& shared_log_db() {
  // Function-local statics are initialised once, on the first call. The directory is declared
  // before the file, so it exists when the lambda runs and is destroyed after it at exit.
  static const maintenance_test::TempDir dir;
  static const fs::path file = [] {
    fs::path path = dir.path() / "log.db";
    EXPECT_TRUE(db::open_database(path).ok());
    logs::set_log_path(path);
    return path;
  }();
  return file;
}

class UpdateCheck : public StateTest {
 protected:
  // The address override uses the origin of this test's own server, so it is set anew for every
  // test. The log path, in contrast, is fixed by the first call and shared by all of them.
  void SetUp() override {
    StateTest::SetUp();
    shared_log_db();
    util::set_clock_for_testing([] { return kNow; });
    env::set_for_testing(update::kManifestUrlEnv, server_.origin() + "/releases/latest.json");
  }
  void TearDown() override {
    util::set_clock_for_testing({});
    StateTest::TearDown();
  }

  // A later call replaces the earlier answer for the same path, which lets one test publish
  // several releases in turn.
  void serve_manifest(const json& manifest) {
    server_.on("GET", "/releases/latest.json", fakes::ScriptedResponse::json_answer(200, manifest));
  }

  static json manifest(const std::string& version) {
    return json{{"version", version},
                {"tag", "v" + version},
                {"notes", "Faster start."},
                {"platforms",
                 {{"linux-x86_64", {{"url", "https://r.test/p.deb"}, {"sha256", "abc"}, {"size", 2048}}}}}};
  }

  // Flushing comes first, so that entries still waiting to be written are visible to the separate
  // connection opened here. Row order makes the last element the newest message. Because the log
  // file outlives a single test, callers should compare counts before and after instead of
  // expecting an absolute number.
  std::vector<std::string> update_log_messages() {
    EXPECT_TRUE(logs::flush());
    auto db = sqlite::Connection::open(shared_log_db().string()).take_value();
    return db
        .query_all("SELECT message FROM app_logs WHERE area = 'update' AND level = 'WARN' ORDER BY rowid",
                   [](const sqlite::Statement& row) { return row.column_text(0); })
        .value_or(std::vector<std::string>{});
  }

  fakes::FakeProvider server_;
};

TEST_F(UpdateCheck, ANewerReleaseIsOfferedWithItsPackage) {
  serve_manifest(manifest("0.7.0"));
  auto answer = invoke("check_for_update");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(jsonx::dump(*answer),
            R"({"hasUpdate":true,"currentVersion":"0.6.0","latestVersion":"0.7.0","tag":"v0.7.0",)"
            R"("notes":"Faster start.","downloadUrl":"https://r.test/p.deb","sha256":"abc","size":2048,)"
            R"("dismissed":false,"checkSkipped":false,"error":null})");
  // The stored time is the fixed clock's value in milliseconds, written as text.
  EXPECT_EQ(setting(update::kLastCheckAtKey), std::to_string(kNow));
  EXPECT_EQ(server_.requests_to("GET", "/releases/latest.json").size(), 1u);
}

TEST_F(UpdateCheck, TheSameOrAnOlderReleaseIsNotOffered) {
  // "v0.6.0-hotfix" parses to 0.6.0 and so equals the running version. The answer still repeats
  // the version and tag as published, but the package fields stay null even though the manifest
  // has a package.
  for (const char* version : {"0.6.0", "0.5.9", "v0.6.0-hotfix"}) {
    serve_manifest(manifest(version));
    auto answer = invoke("check_for_update");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(jsonx::dump(*answer),
              std::string(R"({"hasUpdate":false,"currentVersion":"0.6.0","latestVersion":")") + version +
                  R"(","tag":"v)" + version +
                  R"(","notes":"Faster start.","downloadUrl":null,"sha256":null,"size":null,)"
                  R"("dismissed":false,"checkSkipped":false,"error":null})");
  }
}

TEST_F(UpdateCheck, ADismissedVersionIsMarkedUntilALaterOneAppears) {
  ASSERT_TRUE(invoke("dismiss_update", {{"version", "  0.7.0 "}}).ok());
  // The version is stored without its surrounding spaces, so it can match the text in the
  // manifest.
  EXPECT_EQ(setting(update::kDismissedVersionKey), "0.7.0");

  serve_manifest(manifest("0.7.0"));
  auto dismissed = invoke("check_for_update");
  ASSERT_TRUE(dismissed.ok()) << dismissed.error();
  // Dismissing does not hide the release: hasUpdate stays true and a separate flag tells the
  // caller it was dismissed. The flag depends on the one stored version, so 0.8.0 is unmarked
  // again.
  EXPECT_TRUE((*dismissed)["hasUpdate"].get<bool>());
  EXPECT_TRUE((*dismissed)["dismissed"].get<bool>());

  serve_manifest(manifest("0.8.0"));
  auto later = invoke("check_for_update");
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_FALSE((*later)["dismissed"].get<bool>());

  auto blank = invoke("dismiss_update", {{"version", " \t "}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Update version is required.");
  // A refused dismissal leaves the earlier stored version in place.
  EXPECT_EQ(setting(update::kDismissedVersionKey), "0.7.0");
}

TEST_F(UpdateCheck, FetchFailuresAreAnsweredAndLogged) {
  struct Case {
    const char* name;
    fakes::ScriptedResponse response;
    const char* error_part;
  };
  // A body that does not decode is described the way the HTTP client
  // describes one, with nothing of our own in front.
  const Case cases[] = {
      {"not json", fakes::ScriptedResponse::text(200, "<html>maintenance</html>"),
       "error decoding response body: parse error at line 1, column 1"},
      {"no platforms", fakes::ScriptedResponse::json_answer(200, {{"version", "9.0.0"}}),
       "error decoding response body: missing field `platforms`"},
      {"no version", fakes::ScriptedResponse::json_answer(200, {{"platforms", json::object()}}),
       "error decoding response body: missing field `version`"},
      {"status", fakes::ScriptedResponse::text(404, "gone"),
       "Update manifest request failed with status 404 Not Found"},
      {"unknown status", fakes::ScriptedResponse::text(599, "odd"),
       "Update manifest request failed with status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    server_.on("GET", "/releases/latest.json", c.response);
    // Entries from earlier cases and tests are still in the shared log, so only the increase of
    // exactly one is checked.
    auto before = update_log_messages().size();
    auto answer = invoke("check_for_update");
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_FALSE((*answer)["hasUpdate"].get<bool>()) << c.name;
    EXPECT_FALSE((*answer)["checkSkipped"].get<bool>()) << c.name;
    EXPECT_TRUE((*answer)["latestVersion"].is_null()) << c.name;
    std::string error = (*answer)["error"].get<std::string>();
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    // Anything that follows the expected text is allowed.
    EXPECT_EQ(error.rfind(c.error_part, 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(error.find("invalid update manifest"), std::string::npos) << c.name << ": " << error;
    auto messages = update_log_messages();
    ASSERT_EQ(messages.size(), before + 1) << c.name;
    // The log masks what follows "body:" like any logged body.
    EXPECT_EQ(messages.back(), logs::redact("manifest fetch failed: " + error)) << c.name;
  }
}

TEST_F(UpdateCheck, AnUnreachableServerIsAFetchFailure) {
  // Overrides the address from setup with one that refuses connections. Only a non-empty error is
  // required, since its wording is not fixed here.
  env::set_for_testing(update::kManifestUrlEnv, fakes::FakeProvider::refused_origin() + "/latest.json");
  auto refused = invoke("check_for_update");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_FALSE((*refused)["error"].get<std::string>().empty());

  server_.on("GET", "/releases/latest.json", fakes::ScriptedResponse::stall());
  env::set_for_testing(update::kManifestUrlEnv, server_.origin() + "/releases/latest.json");
  // Called directly instead of through the dispatcher, because this call can pass a limit of 300
  // milliseconds and the command takes no such argument.
  auto stalled = update::check_manifest(*state_, std::chrono::milliseconds(300));
  // Stalled responses are released before the assertions, so an early return from a failed one
  // cannot leave them held.
  server_.release_stalls();
  ASSERT_TRUE(stalled.ok()) << stalled.error();
  EXPECT_TRUE(stalled->error.has_value());
}

TEST_F(UpdateCheck, ANewerReleaseWithoutThisPlatformFailsTheCommand) {
  json no_linux = manifest("0.9.0");
  // The manifest is valid and newer but lists only another platform. Unlike a fetch failure, this
  // fails the command itself instead of filling the error field.
  no_linux["platforms"] = {{"windows-x86_64", {{"url", "u"}, {"sha256", "s"}}}};
  serve_manifest(no_linux);
  auto answer = invoke("check_for_update");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "No update package found for platform linux-x86_64.");
}

TEST_F(UpdateCheck, WithoutAnAddressTheCheckIsSkippedButStillStamped) {
  // A blank address and an empty base both count as not configured. The check is then marked as
  // skipped, with no error and no request, yet the time of the check is stored.
  env::set_for_testing(update::kManifestUrlEnv, "  ");
  env::set_for_testing(update::kReleaseBaseUrlEnv, "");
  auto answer = invoke("check_for_update");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(jsonx::dump(*answer),
            R"({"hasUpdate":false,"currentVersion":"0.6.0","latestVersion":null,"tag":null,"notes":null,)"
            R"("downloadUrl":null,"sha256":null,"size":null,"dismissed":false,"checkSkipped":true,"error":null})");
  EXPECT_EQ(setting(update::kLastCheckAtKey), std::to_string(kNow));
  EXPECT_TRUE(server_.requests().empty());

  // A base of slashes only is an address, just not one the client accepts.
  env::set_for_testing(update::kReleaseBaseUrlEnv, "///");
  // The base shrinks to the bare path, which has no host. That counts as a failed check with an
  // error, not as a skipped one.
  auto slashes = invoke("check_for_update");
  ASSERT_TRUE(slashes.ok()) << slashes.error();
  EXPECT_FALSE((*slashes)["checkSkipped"].get<bool>());
  EXPECT_FALSE((*slashes)["error"].is_null());
}

TEST_F(UpdateCheck, TheBaseAddressServesTheManifestUnderItsFixedPath) {
  env::set_for_testing(update::kManifestUrlEnv, "");
  // Both trailing slashes go and the path before them stays, so the request arrives at
  // /channel/manifest/latest.json.
  env::set_for_testing(update::kReleaseBaseUrlEnv, server_.origin() + "/channel//");
  server_.on("GET", "/channel/manifest/latest.json", fakes::ScriptedResponse::json_answer(200, manifest("0.6.5")));
  auto answer = invoke("check_for_update");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE((*answer)["hasUpdate"].get<bool>());
}

TEST_F(UpdateCheck, APoisonedLockFailsBothCommandsAndWritesNothing) {
  // The server has a newer release ready, so an empty request list at the end shows that the
  // command stops at the lock before it contacts the network.
  state_->db.poison();
  serve_manifest(manifest("0.7.0"));
  auto check = invoke("check_for_update");
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(check.error(), kPoisonedLock);
  auto dismiss = invoke("dismiss_update", {{"version", "1.0.0"}});
  ASSERT_FALSE(dismiss.ok());
  EXPECT_EQ(dismiss.error(), kPoisonedLock);
  EXPECT_TRUE(server_.requests().empty());
}

TEST(UpdateConfig, TheEmbeddedConfigurationNamesTheReleaseServer) {
  env::set_for_testing(update::kManifestUrlEnv, std::nullopt);
  env::set_for_testing(update::kReleaseBaseUrlEnv, std::nullopt);
  auto address = update::manifest_address(update::release_config());
  // Overrides are cleared before the assertions, so a failed one cannot leave them set for later
  // tests.
  env::clear_testing_overrides();
  ASSERT_TRUE(address.has_value());
  // Only the https scheme is required, so the configured host can change without touching this
  // test.
  EXPECT_EQ(address->rfind("https://", 0), 0u) << *address;
}

}  // namespace
