/*
 * Runs the update download command against a local fake HTTP server and checks what it leaves
 * behind. A test scripts the manifest with offer and the package body with serve_package, then
 * calls invoke; both routes must be in place by then, because one command fetches the manifest and
 * the package. The outcome is read from the answer, the files under the data folder, the recorded
 * progress events and the opener's list of calls. The fixture shares one generated body between
 * the served package and its checksum, so a test breaks the match on purpose or not at all. The
 * last test needs no fixture and checks the percent arithmetic directly.
 */
#include "maintenance/update_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <openssl/sha.h>

#include "fakes/fake_provider.h"
#include "fakes/recording_opener.h"
#include "maintenance/update_package.h"
#include "platform/net_address.h"
#include "maintenance_fixture.h"

namespace {

namespace fs = std::filesystem;
using maintenance_test::StateTest;

// Gives the digest as 64 lower-case hex digits, high half of each byte first: 0xaf gives 10 and
// 15, so "af".
std::string sha256_of(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

/// A package big enough to arrive in several pieces.
std::string package_bytes() {
  // The size is tested before each append, so the result ends on a whole line at or just past
  // 300,000 bytes. The running number makes every line different, so pieces lost or swapped would
  // change the checksum.
  std::string bytes;
  for (int i = 0; bytes.size() < 300'000; ++i) bytes += "deb-block-" + std::to_string(i) + "\n";
  return bytes;
}

// Points the manifest address at the fake server and records what gets opened, so a test can run
// the whole command on this machine.
class UpdateDownload : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // Created after the base set-up and dropped before the base tear-down, so the opener lives
    // strictly inside the state it is used with.
    opener_.emplace();
    env::set_for_testing(update::kManifestUrlEnv, server_.origin() + "/latest.json");
  }
  void TearDown() override {
    opener_.reset();
    StateTest::TearDown();
  }

  // The checksum goes into the manifest exactly as given, which lets tests offer one with blanks,
  // in upper case or a digit short. Calling it again changes what the next check for updates is
  // told.
  void offer(const std::string& version, const std::string& sha256) {
    json manifest = {{"version", version},
                     {"platforms", {{"linux-x86_64", {{"url", server_.origin() + "/pkg.deb"}, {"sha256", sha256}}}}}};
    server_.on("GET", "/latest.json", fakes::ScriptedResponse::json_answer(200, manifest));
  }

  void serve_package(fakes::ScriptedResponse response) { server_.on("GET", "/pkg.deb", std::move(response)); }

  static fakes::ScriptedResponse whole(const std::string& bytes) {
    return fakes::ScriptedResponse::text(200, bytes, "application/vnd.debian.binary-package");
  }

  /// The body in chunked transfer encoding: no length known in advance.
  static fakes::ScriptedResponse chunked(const std::string& bytes) {
    fakes::ScriptedResponse response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    // A body of a little over 300,000 bytes splits into four pieces of 64,000 and a shorter fifth.
    for (const auto& piece : fakes::split_every(bytes, 64'000)) response.chunks.push_back({piece});
    return response;
  }

  size_t package_requests() const { return server_.requests_to("GET", "/pkg.deb").size(); }

  // Asks the product for the path, so tests that plant or look for a package follow its naming;
  // the first test spells the path out once to pin that naming.
  fs::path package(const std::string& version) const { return update::package_path(data_dir(), version); }

  std::vector<json> progress() const {
    std::vector<json> out;
    for (const auto& event : shell_->events_named("update_download_progress")) out.push_back(event.payload);
    return out;
  }

  fakes::FakeProvider server_;
  std::optional<RecordingOpener> opener_;
  const std::string bytes_ = package_bytes();
};

TEST_F(UpdateDownload, DownloadsWithProgressVerifiesAndOpens) {
  // An upper-case checksum with blanks is the same checksum; the version
  // keeps its "v" in the file name.
  std::string checksum = " " + sha256_of(bytes_) + "\n";
  // Digits and blanks pass through toupper unchanged. The inner cast matters because toupper is
  // undefined for a negative char.
  for (auto& c : checksum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  offer("v0.7.0", checksum);
  serve_package(whole(bytes_));

  auto answer = invoke("download_and_open_update");
  ASSERT_TRUE(answer.ok()) << answer.error();
  fs::path expected = data_dir() / "updates" / "veltrin-v0.7.0.deb";
  EXPECT_EQ(answer->get<std::string>(), expected.string());
  EXPECT_EQ(read_file(expected), bytes_);
  EXPECT_FALSE(fs::exists(update::partial_path(expected)));
  EXPECT_EQ(opener_->calls(1), std::vector<std::string>{"1|" + expected.string()});

  auto events = progress();
  ASSERT_GE(events.size(), 2u) << "the body should arrive in several pieces";
  // Starting from 0 with a strict comparison means the first event must already report some bytes
  // and no count may repeat.
  uint64_t previous = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event["total"], bytes_.size());
    EXPECT_GT(event["downloaded"].get<uint64_t>(), previous);
    previous = event["downloaded"].get<uint64_t>();
    // previous already holds this event's own count here. The division drops the fraction: 64,000
    // of 300,000 bytes is 21, not 21.3.
    EXPECT_EQ(event["percent"], previous * 100 / bytes_.size());
  }
  // Comparing the dumped text also pins the field names, their order and the absence of extra
  // fields.
  EXPECT_EQ(jsonx::dump(events.back()),
            R"({"downloaded":)" + std::to_string(bytes_.size()) + R"(,"total":)" + std::to_string(bytes_.size()) +
                R"(,"percent":100})");
}

TEST_F(UpdateDownload, WithoutALengthProgressHasNoTotalOrPercent) {
  offer("0.7.0", sha256_of(bytes_));
  serve_package(chunked(bytes_));
  auto answer = invoke("download_and_open_update");
  ASSERT_TRUE(answer.ok()) << answer.error();
  auto events = progress();
  ASSERT_FALSE(events.empty());
  for (const auto& event : events) {
    EXPECT_TRUE(event["total"].is_null());
    EXPECT_TRUE(event["percent"].is_null());
  }
  EXPECT_EQ(events.back()["downloaded"], bytes_.size());
}

TEST_F(UpdateDownload, APackageThatDoesNotMatchIsDeletedAndNeverOpened) {
  // Dropping one digit leaves 63, which can never equal a full digest even though the body itself
  // is intact.
  std::string short_checksum = sha256_of(bytes_).substr(1);
  offer("0.7.0", short_checksum);
  serve_package(whole(bytes_));
  auto answer = invoke("download_and_open_update");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Downloaded update failed SHA256 verification.");
  EXPECT_FALSE(fs::exists(package("0.7.0")));
  EXPECT_FALSE(fs::exists(update::partial_path(package("0.7.0"))));
  // Progress was reported, so the refusal came after the body had started to arrive and not from a
  // look at the checksum beforehand.
  EXPECT_FALSE(progress().empty());

  // A tampered body under the right checksum is refused the same way.
  offer("0.7.0", sha256_of(bytes_));
  serve_package(whole(bytes_ + "tampered"));
  auto tampered = invoke("download_and_open_update");
  ASSERT_FALSE(tampered.ok());
  EXPECT_EQ(tampered.error(), "Downloaded update failed SHA256 verification.");
  EXPECT_FALSE(fs::exists(package("0.7.0")));
  // The opener is shared by both attempts, so this one check covers the short checksum and the
  // altered body.
  EXPECT_TRUE(opener_->calls_now().empty());
}

TEST_F(UpdateDownload, AnIntactPackageIsReopenedAndACorruptOneReplaced) {
  offer("0.7.0", sha256_of(bytes_));
  serve_package(whole(bytes_));
  // Planted at the final path before the command runs, as an earlier finished download would have
  // left it.
  write_file(package("0.7.0"), bytes_);
  auto reused = invoke("download_and_open_update");
  ASSERT_TRUE(reused.ok()) << reused.error();
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_EQ(server_.requests_to("GET", "/latest.json").size(), 1u);  // the check still runs
  EXPECT_EQ(opener_->calls(1).size(), 1u);

  write_file(package("0.7.0"), "corrupt");
  auto replaced = invoke("download_and_open_update");
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  // The request and opener counts run on across both calls: one download in total, for the corrupt
  // file, and two openings.
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(read_file(package("0.7.0")), bytes_);
  EXPECT_EQ(opener_->calls(2).size(), 2u);
}

TEST_F(UpdateDownload, RefusesWhatItCannotDownloadSafely) {
  struct Case {
    const char* name;
    json manifest;
    fakes::ScriptedResponse package;
    // Null means the wording is left open and the message only has to be non-empty.
    const char* error;
  };
  const std::string url = server_.origin() + "/pkg.deb";
  const std::string sum = sha256_of(bytes_);
  auto manifest = [&](const std::string& version) {
    return json{{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"sha256", sum}}}}}};
  };
  fakes::ScriptedResponse broken = chunked(bytes_);
  // Every piece is still scripted, so this differs from a good chunked download only in how the
  // stream ends.
  broken.end_stream = false;
  // An unreadable manifest is expected to give the same message as an old release. The last two
  // cases use different versions, so a package left by either can be told apart afterwards.
  const Case cases[] = {
      {"no newer release", manifest("0.6.0"), whole(bytes_), "No update package is available for download."},
      {"fetch failure", json("not a manifest"), whole(bytes_), "No update package is available for download."},
      {"version leaving the folder", manifest("1.0.0/../../../evil"), whole(bytes_),
       "Update version is not a valid file name."},
      {"status", manifest("0.7.0"), fakes::ScriptedResponse::text(404, "gone"),
       "Update download failed with status 404 Not Found"},
      {"broken body", manifest("0.7.1"), broken, nullptr},
  };
  for (const auto& c : cases) {
    // Both routes are scripted anew each round, so no case is answered with the manifest or
    // package of the one before.
    server_.on("GET", "/latest.json", fakes::ScriptedResponse::json_answer(200, c.manifest));
    serve_package(c.package);
    auto answer = invoke("download_and_open_update");
    ASSERT_FALSE(answer.ok()) << c.name;
    if (c.error) {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
    EXPECT_FALSE(answer.error().empty()) << c.name;
  }
  EXPECT_FALSE(fs::exists(package("0.7.0")));
  EXPECT_FALSE(fs::exists(package("0.7.1")));
  EXPECT_FALSE(fs::exists(data_dir() / "evil"));
  EXPECT_TRUE(opener_->calls_now().empty());
}

// The package address comes from the manifest: a release server on the
// internet cannot send the download to a service on this machine.
TEST_F(UpdateDownload, APublicManifestCannotPointThePackageInside) {
  fakes::FakeProvider inside;
  inside.on("GET", "/pkg.deb", whole(bytes_));
  // Only the manifest server's port is passed, so the second server still counts as local.
  net::PublicForTesting public_release_server(server_.port());
  // The checksum is right for the package, which leaves the address as the reason to refuse it.
  json manifest = {{"version", "0.7.0"},
                   {"platforms", {{"linux-x86_64", {{"url", inside.origin() + "/pkg.deb"}, {"sha256", sha256_of(bytes_)}}}}}};
  server_.on("GET", "/latest.json", fakes::ScriptedResponse::json_answer(200, manifest));
  auto answer = invoke("download_and_open_update");
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("is not allowed (a local, private or reserved address)"), std::string::npos)
      << answer.error();
  // No request arrived at all, so the address is refused before anything is sent to it.
  EXPECT_TRUE(inside.requests().empty());
  EXPECT_FALSE(fs::exists(package("0.7.0")));
}

// The command reports the failed opening as an error, yet the package stays under its final name,
// where a later call can reuse it without downloading again.
TEST_F(UpdateDownload, WithoutAnOpenerThePackageStaysVerified) {
  opener_->remove_program();
  offer("0.7.0", sha256_of(bytes_));
  serve_package(whole(bytes_));
  auto answer = invoke("download_and_open_update");
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
  EXPECT_EQ(read_file(package("0.7.0")), bytes_);
}

TEST(UpdateProgress, PercentIsWholeAndNeverAboveAHundred) {
  struct Case {
    uint64_t downloaded;
    std::optional<uint64_t> total;
    std::optional<uint64_t> percent;
  };
  // Multiplying this by 100 saturates at the same value, and dividing by the total gives 1.
  // Wrapping would leave 2^64 - 100, which divides to 0.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 999 of 1000 is 99 because fractions are dropped, and 5000 of 1000 is capped from 500 to 100. A
  // total of zero gives 0 instead of a division, while an unknown total gives no percent.
  const Case cases[] = {
      {4, 1000, 0},     {999, 1000, 99},  {1000, 1000, 100}, {5000, 1000, 100},
      {10, 0, 0},       {10, std::nullopt, std::nullopt},
      {kMax, kMax, 1},  // the product saturates rather than wrapping
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update::progress_percent(c.downloaded, c.total), c.percent) << c.downloaded;
  }
}

}  // namespace
