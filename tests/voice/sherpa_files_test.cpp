// Tiers, on-disk layout, status and deletion of the local recogniser.
#include <gtest/gtest.h>

#include "voice/sherpa_files.h"
#include "voice/warmup.h"
#include "voice_fixture.h"

namespace {

namespace fs = std::filesystem;
using voice_test::StateTest;
using voice_test::write_file;

// Surrounding blanks are stripped, but the id must then match exactly: "  lite\t" gives lite,
// while "Lite" and "standard2" give nothing. The refusal from require_tier quotes the input as it
// came, so " Lite " leaves two spaces after the colon and one at the end.
TEST(SherpaTiers, ParseTrimsButKeepsLetterCase) {
  EXPECT_EQ(voice::sherpa::parse_tier("  lite\t")->id, "lite");
  EXPECT_EQ(voice::sherpa::parse_tier("streaming-hq")->id, "streaming-hq");
  for (const char* bad : {"Lite", "", "turbo", "standard2"}) EXPECT_FALSE(voice::sherpa::parse_tier(bad)) << bad;
  auto refused = voice::sherpa::require_tier(" Lite ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unknown Sherpa model tier:  Lite ");
}

// The dump is compared as one string, so the order of the keys and the explicit nulls are part of
// the contract. With no tier stored the status names "standard", and sizing a folder that does not
// exist gives 0 rather than an error.
TEST_F(StateTest, NothingDownloadedGivesAnEmptyStatusEvenWithSizes) {
  auto status = invoke("sherpa_get_status", json{{"includeDiskBytes", true}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(jsonx::dump(status.value()),
            R"({"enabled":true,"ready":false,"downloading":false,"runtimeReady":false,"modelTier":"standard",)"
            R"("diskBytes":0,"platformSupported":true,"error":null,"runtimeSha256":null,"modelSha256":null})");
}

// No tier is stored at first, so the status looks for "standard" and finds only "lite" on disk:
// the runtime is ready, the whole is not.
TEST_F(StateTest, ReadyNeedsTheStoredTierNotJustAnyTier) {
  install_fake_runtime();
  install_tier("lite");
  auto status = invoke("sherpa_get_status", json{{"includeDiskBytes", nullptr}});
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["runtimeReady"], true);
  EXPECT_EQ(status.value()["ready"], false);
  EXPECT_EQ(status.value()["diskBytes"], 0);  // null counts as not asked

  // Choosing the tier stores the trimmed id and answers with a fresh status. That status carries
  // the disk size without being asked for it.
  auto chosen = invoke("sherpa_set_model_tier", json{{"tier", "  lite "}});
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(setting("voice_sherpa_model_tier"), "lite");
  EXPECT_EQ(chosen.value()["ready"], true);
  EXPECT_GT(chosen.value()["diskBytes"].get<uint64_t>(), 0u);
}

// Both model files are in place and just the marker is missing. The marker decides, so the lookup
// fails with "not downloaded yet" before it searches for files.
TEST_F(StateTest, FolderWithoutItsMarkerCountsAsAbsent) {
  install_fake_runtime();
  install_tier("standard", /*with_marker=*/false);
  auto status = invoke("sherpa_warmup");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["ready"], false);
  auto files = voice::sherpa::resolve_model_files(data_dir(), "standard");
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error(), "Sherpa model tier \"standard\" is not downloaded yet");
}

// A bad tier is treated differently by its source. As an argument it is refused before the setting
// is written; as a stored value it is still reported by the status, which then cannot be ready.
TEST_F(StateTest, UnknownTierIsRefusedAndNothingIsStoredOrDeleted) {
  auto refused = invoke("sherpa_set_model_tier", json{{"tier", "Lite"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Unknown Sherpa model tier: Lite");
  EXPECT_EQ(setting("voice_sherpa_model_tier"), std::nullopt);

  install_fake_runtime();
  // Writing the setting directly bypasses the check in sherpa_set_model_tier, which would have
  // refused "turbo".
  set_setting("voice_sherpa_model_tier", "turbo");
  auto status = invoke("sherpa_get_status");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value()["modelTier"], "turbo");
  EXPECT_EQ(status.value()["ready"], false);
  // Deleting everything needs a valid stored tier. The check must come before the first removal,
  // which the surviving runtime marker proves.
  auto deleted = invoke("sherpa_delete_all");
  ASSERT_FALSE(deleted.ok());
  EXPECT_EQ(deleted.error(), "Unknown Sherpa model tier: turbo");
  EXPECT_TRUE(fs::exists(sherpa_root() / "runtime" / ".ready"));
}

TEST_F(StateTest, DeleteRemovesOnlyWhatItNames) {
  install_fake_runtime();
  install_tier("standard");
  install_tier("lite");
  // The tier name must be a known one to get this far; a known tier without a folder is a success,
  // so deleting can be repeated.
  auto never = invoke("sherpa_delete_model", json{{"tier", "streaming"}});
  ASSERT_TRUE(never.ok()) << never.error();  // never downloaded: nothing to do

  auto one = invoke("sherpa_delete_model", json{{"tier", "lite"}});
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(fs::exists(sherpa_root() / "models" / "lite"));
  EXPECT_EQ(one.value()["ready"], true);  // the stored tier is untouched

  // With no tier stored, the model folder that goes together with the runtime is that of
  // "standard".
  auto all = invoke("sherpa_delete_all");
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime"));
  EXPECT_FALSE(fs::exists(sherpa_root() / "models" / "standard"));
  EXPECT_EQ(all.value()["runtimeReady"], false);

  // An empty tier is an error, not a request for the stored tier or for the whole models folder.
  auto empty = invoke("sherpa_delete_model", json{{"tier", ""}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Unknown Sherpa model tier: ");
}

// One folder is filled step by step, and each lookup names the next missing piece. With both files
// absent the error is about tokens.txt, which fixes the order of the two searches.
TEST_F(StateTest, ModelFilesAreFoundBelowTheTierFolderTokensFirst) {
  fs::path tier = sherpa_root() / "models" / "standard";
  write_file(tier / ".ready", "ready");
  auto none = voice::sherpa::resolve_model_files(data_dir(), "standard");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Could not find tokens.txt in downloaded Sherpa model");

  // Two levels down, one deeper than install_tier puts it, so the search has to descend through
  // subfolders.
  write_file(tier / "a" / "b" / "tokens.txt", "t");
  auto no_model = voice::sherpa::resolve_model_files(data_dir(), "standard");
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error(), "Could not find model.onnx in downloaded Sherpa model");

  // The model lies one level above the tokens: the two files need not share a folder.
  write_file(tier / "a" / "model.onnx", "m");
  auto found = voice::sherpa::resolve_model_files(data_dir(), "standard");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found->model, tier / "a" / "model.onnx");
  // The quantised model is preferred wherever it lies.
  write_file(tier / "a" / "b" / "model.int8.onnx", "m");
  EXPECT_EQ(voice::sherpa::resolve_model_files(data_dir(), "standard")->model, tier / "a" / "b" / "model.int8.onnx");
}

// The marker is checked first, then the program file is searched for. Each step adds one of them,
// so the two errors can be told apart.
TEST_F(StateTest, RecognizerLookupNamesWhatIsMissing) {
  auto none = voice::sherpa::resolve_recognizer_path(data_dir());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Sherpa runtime is not downloaded yet");
  write_file(sherpa_root() / "runtime" / ".ready", "ready");
  auto missing = voice::sherpa::resolve_recognizer_path(data_dir());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find sherpa-onnx-offline binary in runtime bundle");
  fs::path bin = install_fake_runtime();
  EXPECT_EQ(voice::sherpa::resolve_recognizer_path(data_dir()).value(), bin / "sherpa-onnx-offline");
}

// A digest counts when it is 64 lower-case hexadecimal digits. The file beside the marker is tried
// first, then the marker's second line; if neither holds one, there is no digest.
TEST(SherpaMarkers, TheDigestIsReadBesideTheMarkerOrFromAnOlderMarker) {
  support::TempDir dir;
  const fs::path marker = dir.path() / ".ready";
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    std::optional<std::string> marker_text;  // none: no marker
    std::optional<std::string> digest_text;  // none: no digest file
    std::optional<std::string> expected;
  };
  // An unusable digest file falls back to the marker, as the fifth case shows. The sixth has the
  // same fault in its digest file but a plain marker, so nothing is left to fall back to.
  const Case cases[] = {
      {"plain marker", "ready", std::nullopt, std::nullopt},
      {"digest file", "ready", digest + "  archive.tar.bz2\n", digest},
      {"older marker", "ready\n" + digest + "  archive.tar.bz2\n", std::nullopt, digest},
      {"digest file wins", "ready\n" + std::string(64, 'b') + "  old\n", digest + "  new\n", digest},
      {"unreadable digest file", "ready\n" + digest + "  old\n", "not a digest\n", digest},
      {"upper-case digit", "ready", std::string(63, 'a') + "A  x\n", std::nullopt},
      {"no marker", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // The cases share one folder. A digest file left by an earlier case would win over the marker
    // of the next one; removing a file that does not exist is no error.
    fs::remove(marker);
    fs::remove(voice::sherpa::digest_file(marker));
    if (c.marker_text) write_file(marker, *c.marker_text);
    if (c.digest_text) write_file(voice::sherpa::digest_file(marker), *c.digest_text);
    EXPECT_EQ(voice::sherpa::recorded_digest(marker), c.expected) << c.name;
  }
}

// A link adds the length of its own target path, not the size of the file it points at. The sum is
// therefore 1000 plus that length, where following the link would give 2000.
TEST_F(StateTest, DiskBytesCountLinksAsThemselves) {
  write_file(sherpa_root() / "x" / "data.bin", std::string(1000, 'x'));
  fs::create_symlink(sherpa_root() / "x" / "data.bin", sherpa_root() / "link");
  const uint64_t link_size = fs::path(sherpa_root() / "x" / "data.bin").string().size();
  EXPECT_EQ(voice::sherpa::dir_size(sherpa_root()), 1000 + link_size);
  EXPECT_EQ(voice::sherpa::dir_size(sherpa_root() / "nothing"), 0u);
}

}  // namespace

namespace {

// With nothing installed the warmup still finishes and logs ready=false. Each run has its own
// capture, because GoogleTest allows one stderr capture at a time and the second must not see the
// first line.
TEST_F(StateTest, StartupWarmupReportsWhetherTheRecognizerIsReady) {
  testing::internal::CaptureStderr();
  voice::sherpa::run_startup_warmup(*app_);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[KR::boot INFO] sherpa warmup finished ready=false"),
            std::string::npos);
  install_fake_runtime();
  install_tier("standard");
  testing::internal::CaptureStderr();
  voice::sherpa::run_startup_warmup(*app_);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[KR::boot INFO] sherpa warmup finished ready=true"),
            std::string::npos);
}

}  // namespace
