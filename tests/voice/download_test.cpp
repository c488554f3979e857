// Speech-model downloads against local HTTP and HTTPS servers: sources and
// their fallback, progress events, the pinned digest or the recorded one,
// cancellation, and archives that try to write outside their folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fakes/fake_provider.h"
#include "https_files.h"
#include "tar_fixture.h"
#include "voice/sherpa_archive.h"
#include "voice/sherpa_checksums.h"
#include "voice/sherpa_download.h"
#include "voice/sherpa_files.h"
#include "voice/sherpa_session.h"
#include "voice_fixture.h"

namespace {

namespace fs = std::filesystem;
using fakes::FakeProvider;
using fakes::ScriptedChunk;
using fakes::ScriptedResponse;
using voice_test::make_tar_bz2;
using voice_test::sha256_hex;
using voice_test::TarEntry;

const std::string kRuntimeName(voice::sherpa::kRuntimeArchive);

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
const std::string kLiteName = "sherpa-onnx-paraformer-zh-small-2024-03-09.tar.bz2";

class DownloadTest : public voice_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    runtime_ = make_tar_bz2({{"sherpa-onnx-v1/bin/sherpa-onnx-offline", "#!/bin/sh\n", 0755},
                             {"sherpa-onnx-v1/lib/libonnx.so.1", "lib"},
                             TarEntry::link("sherpa-onnx-v1/lib/libonnx.so", "libonnx.so.1")});
    model_ = make_tar_bz2({{"paraformer/tokens.txt", "a 1\n"}, {"paraformer/model.int8.onnx", "onnx"}});
    pin({{kRuntimeName, sha256_hex(runtime_)}, {kLiteName, sha256_hex(model_)}});
    env::set_for_testing(voice::sherpa::download::kReleaseBaseEnv, "");
    env::set_for_testing(voice::sherpa::download::kProjectBaseEnv, server_.origin() + "/project");
  }

  void pin(const std::vector<std::pair<std::string, std::string>>& digests) {
    fs::path file = data_dir() / "checksums.txt";
    std::ofstream out(file);
    for (const auto& [name, digest] : digests) out << digest << "  " << name << "\n";
    env::set_for_testing(voice::sherpa::download::kChecksumFileEnv, file.string());
  }

  std::string project_path(std::string_view tag, std::string_view name) {
    return "/project/" + std::string(tag) + "/" + std::string(name);
  }

  std::vector<json> progress() {
    std::vector<json> out;
    for (const auto& event : shell_->events_named("sherpa_download_progress")) out.push_back(event.payload);
    return out;
  }

  FakeProvider server_;
  std::string runtime_;
  std::string model_;
};

TEST_F(DownloadTest, MirrorFallbackProgressUnpackAndMarkers) {
  env::set_for_testing(voice::sherpa::download::kReleaseBaseEnv, "  " + server_.origin() + "/mirror/// ");
  // The mirror lacks the runtime (404) but holds the model; the project has the runtime.
  server_.on("GET", project_path("v1.13.2", kRuntimeName), ScriptedResponse::text(200, runtime_, "application/x-bzip2"));
  server_.on("GET", "/mirror/models/sherpa/" + kLiteName, ScriptedResponse::text(200, model_, "application/x-bzip2"));

  auto status = invoke("sherpa_download_model", json{{"tier", " lite "}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value()["ready"], true);
  EXPECT_EQ(status.value()["modelTier"], "lite");
  EXPECT_EQ(status.value()["downloading"], false);
  EXPECT_GT(status.value()["diskBytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(setting("voice_sherpa_model_tier"), "lite");

  auto events = progress();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(jsonx::dump(events[0]), R"({"phase":"runtime","bytesDone":0,"bytesTotal":30000000,"message":"Downloading from )" +
                                        server_.origin() + "/mirror/models/sherpa/runtime/" + kRuntimeName + "\"}");
  EXPECT_EQ(events[1]["message"], "Trying alternate download source\u2026");
  EXPECT_EQ(events[2]["phase"], "runtime");
  EXPECT_EQ(events[2]["bytesTotal"], runtime_.size());  // the announced length
  EXPECT_EQ(events[2]["message"], nullptr);
  const json& last = events.back();
  EXPECT_EQ(last["phase"], "model");
  EXPECT_EQ(last["bytesDone"], model_.size());

  const fs::path bin = sherpa_root() / "runtime" / "sherpa-onnx-v1" / "bin" / "sherpa-onnx-offline";
  struct stat info {};
  ASSERT_EQ(::stat(bin.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);  // still executable
  EXPECT_TRUE(fs::is_symlink(sherpa_root() / "runtime" / "sherpa-onnx-v1" / "lib" / "libonnx.so"));
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / kRuntimeName));  // archives removed
  EXPECT_FALSE(fs::exists(sherpa_root() / "models" / "lite" / kLiteName));
  EXPECT_TRUE(voice::sherpa::resolve_model_files(data_dir(), "lite").ok());

  // Everything is there now: a second call fetches nothing.
  const size_t requests = server_.requests().size();
  ASSERT_TRUE(invoke("sherpa_download_model").ok());
  EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(DownloadTest, UnannouncedLengthFallsBackToTheApproximateSize) {
  install_fake_runtime();
  ScriptedResponse chunked;
  chunked.chunks = {{model_.substr(0, 10)}, {model_.substr(10)}};
  server_.on("GET", project_path("asr-models", kLiteName), chunked);
  auto status = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_TRUE(status.ok()) << status.error();
  for (const json& event : progress()) {
    EXPECT_EQ(event["phase"], "model");
    EXPECT_EQ(event["bytesTotal"], 74000000);
  }
}

TEST_F(DownloadTest, LastSourceFailuresAreFinal) {
  auto missing = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Download failed with HTTP 404 Not Found");

  env::set_for_testing(voice::sherpa::download::kProjectBaseEnv, FakeProvider::refused_origin());
  auto refused = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Download failed: ")) << refused.error();
  EXPECT_EQ(invoke("sherpa_get_status").value()["downloading"], false);
}

TEST_F(DownloadTest, ArchiveWhoseDigestDiffersIsNeverUnpacked) {
  pin({{kRuntimeName, std::string(64, '0')}});
  server_.on("GET", project_path("v1.13.2", kRuntimeName), ScriptedResponse::text(200, runtime_));
  auto answer = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("failed SHA256 verification"), std::string::npos) << answer.error();
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / "sherpa-onnx-v1"));
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / ".ready"));
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / "sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.part"));
}

TEST_F(DownloadTest, ArchiveWithoutAPinnedDigestIsNeverFetchedOverPlainHttp) {
  pin({});
  auto answer = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Refusing to download " + kRuntimeName +
                                " without HTTPS: no SHA256 checksum is pinned for it (" + server_.origin() +
                                project_path("v1.13.2", kRuntimeName) + ")");
  EXPECT_TRUE(server_.requests().empty());
}

// From a fresh data folder to dictation: the first source is down, the second
// serves over HTTPS archives whose digests nobody pinned; the digests of what
// was unpacked are recorded, and the unpacked recogniser hears the audio.
TEST_F(DownloadTest, UnpinnedArchivesOverHttpsFallBackUnpackRecordTheirDigestAndDictate) {
  voice_test::HttpsFiles site(data_dir() / "site");
  if (site.certificate().empty()) GTEST_SKIP() << "openssl could not serve HTTPS here";
  env::set_for_testing("VELTRIN_CA_FILE", site.certificate().string());
  pin({});
  const std::string recogniser = read_all(fs::absolute(fs::path(__FILE__)).parent_path().parent_path() /
                                                       "fakes" / "fake_sherpa_offline.py");
  const std::string runtime = make_tar_bz2({{"sherpa-onnx-v1/bin/sherpa-onnx-offline", recogniser, 0755},
                                            {"sherpa-onnx-v1/lib/libonnx.so.1", "lib"}});
  voice_test::write_file(site.root() / "project" / "v1.13.2" / kRuntimeName, runtime);
  voice_test::write_file(site.root() / "project" / "asr-models" / kLiteName, model_);
  // A closed port first: the download must move on to the next source.
  env::set_for_testing(voice::sherpa::download::kReleaseBaseEnv, "https://127.0.0.1:1");
  env::set_for_testing(voice::sherpa::download::kProjectBaseEnv, site.origin() + "/project");

  auto status = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(status.value()["ready"], true);
  // The markers hold exactly "ready"; the digests sit beside them.
  EXPECT_EQ(read_all(sherpa_root() / "runtime" / ".ready"), "ready");
  EXPECT_EQ(read_all(sherpa_root() / "models" / "lite" / ".ready"), "ready");
  EXPECT_EQ(read_all(sherpa_root() / "runtime" / ".ready.sha256"), sha256_hex(runtime) + "  " + kRuntimeName + "\n");
  EXPECT_EQ(read_all(sherpa_root() / "models" / "lite" / ".ready.sha256"),
            sha256_hex(model_) + "  " + kLiteName + "\n");
  // The settings page shows what was recorded, for comparison with the publisher's.
  EXPECT_EQ(status.value()["runtimeSha256"], sha256_hex(runtime));
  EXPECT_EQ(status.value()["modelSha256"], sha256_hex(model_));

  ASSERT_TRUE(invoke("sherpa_start_session").ok());
  json audio{{"pcmBase64", std::string(43, 'A') + "="}};  // 16 silent samples
  ASSERT_TRUE(invoke("sherpa_add_audio", audio).ok());
  auto heard = invoke("sherpa_stop_session");
  voice::sherpa::cancel_session();
  ASSERT_TRUE(heard.ok()) << heard.error();
  EXPECT_EQ(heard.value(), "heard 16 samples at 16000");
}

TEST_F(DownloadTest, APinnedDigestStillRefusesADifferentArchiveOverHttps) {
  voice_test::HttpsFiles site(data_dir() / "site");
  if (site.certificate().empty()) GTEST_SKIP() << "openssl could not serve HTTPS here";
  env::set_for_testing("VELTRIN_CA_FILE", site.certificate().string());
  pin({{kRuntimeName, std::string(64, 'a')}});
  voice_test::write_file(site.root() / "project" / "v1.13.2" / kRuntimeName, runtime_);
  env::set_for_testing(voice::sherpa::download::kProjectBaseEnv, site.origin() + "/project");
  auto answer = invoke("sherpa_download_model", json{{"tier", "lite"}});
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("failed SHA256 verification"), std::string::npos) << answer.error();
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / "sherpa-onnx-v1"));
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / ".ready"));
}

TEST_F(DownloadTest, CancelStopsTheBodyAndASecondDownloadIsRefusedMeanwhile) {
  ScriptedResponse stalled;
  stalled.chunks = {{runtime_.substr(0, 16)}, ScriptedChunk{runtime_.substr(16), std::chrono::milliseconds(0), true}};
  server_.on("GET", project_path("v1.13.2", kRuntimeName), stalled);

  std::optional<Result<json>> first;
  std::thread runner([&] { first.emplace(invoke("sherpa_download_model", json{{"tier", "lite"}})); });
  ASSERT_TRUE(shell_->wait_until([](const FakeShell& shell) {
    for (const auto& event : shell.events_named("sherpa_download_progress")) {
      if (event.payload["bytesDone"] == 16) return true;
    }
    return false;
  }));
  EXPECT_EQ(invoke("sherpa_get_status").value()["downloading"], true);

  auto second = invoke("sherpa_download_model", json{{"tier", "standard"}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A Sherpa download is already in progress");
  EXPECT_EQ(setting("voice_sherpa_model_tier"), "standard");  // stored before the refusal

  ASSERT_TRUE(invoke("sherpa_cancel_download").ok());
  runner.join();
  server_.release_stalls();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error(), "Download cancelled");
  EXPECT_FALSE(fs::exists(sherpa_root() / "runtime" / "sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.part"));
  EXPECT_EQ(invoke("sherpa_get_status").value()["downloading"], false);

  // The flag died with its download: a new one runs to the end.
  server_.on("GET", project_path("v1.13.2", kRuntimeName), ScriptedResponse::text(200, runtime_));
  server_.on("GET", project_path("asr-models", kLiteName), ScriptedResponse::text(200, model_));
  auto again = invoke("sherpa_download_model", json{{"tier", "lite"}});
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(SherpaArchive, EntriesThatLeaveTheFolderAreRefused) {
  struct Case {
    const char* label;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"dot-dot name", {{"ok.txt", "x"}, {"../escaped.txt", "x"}}},
      {"deep dot-dot", {{"a/b/../../../escaped.txt", "x"}}},
      {"absolute name", {{"/tmp/veltrin-escaped.txt", "x"}}},
      {"link out", {TarEntry::link("lib/evil", "../../escaped")}},
      {"absolute link", {TarEntry::link("evil", "/etc/passwd")}},
  };
  for (const auto& c : cases) {
    voice_test::TempDir dir;
    const fs::path archive = dir.path() / "bad.tar.bz2";
    voice_test::write_file(archive, make_tar_bz2(c.entries));
    const fs::path target = dir.path() / "out" / "inner";
    auto unpacked = voice::sherpa::download::extract_tar_bz2(archive, target);
    ASSERT_FALSE(unpacked.ok()) << c.label;
    EXPECT_NE(unpacked.error().find("leads outside the target folder"), std::string::npos) << unpacked.error();
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "escaped.txt")) << c.label;
    EXPECT_FALSE(fs::exists(dir.path() / "escaped.txt")) << c.label;
  }
  EXPECT_FALSE(voice::sherpa::download::link_escapes_folder("lib/libx.so", "libx.so.1"));
  EXPECT_FALSE(voice::sherpa::download::link_escapes_folder("a/bin/tool", "../lib/tool"));
}

TEST(SherpaArchive, UnpackedSizeIsBounded) {
  voice_test::TempDir dir;
  const fs::path archive = dir.path() / "big.tar.bz2";
  voice_test::write_file(archive, make_tar_bz2({{"zeros.bin", std::string(4096, '\0')}}));
  auto unpacked = voice::sherpa::download::extract_tar_bz2(archive, dir.path() / "out", 1024);
  ASSERT_FALSE(unpacked.ok());
  EXPECT_EQ(unpacked.error(), "The archive unpacks to more than the allowed size");
}

TEST(SherpaDownloadPaths, PartFileKeepsTheTarExtension) {
  EXPECT_EQ(voice::sherpa::download::part_path("/x/sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.bz2"),
            fs::path("/x/sherpa-onnx-v1.13.2-linux-x64-shared-no-tts.tar.part"));
}

}  // namespace
