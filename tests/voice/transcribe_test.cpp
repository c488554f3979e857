// Cloud transcription against the fake provider: the upload form, the
// endpoint beside the chat URL, capability and configuration checks, and the
// reply rules.
#include <gtest/gtest.h>

#include "fakes/fake_provider.h"
#include "voice/transcribe.h"
#include "voice_fixture.h"

namespace {

using fakes::FakeProvider;
using fakes::ScriptedResponse;
using voice::transcribe::extension_for_mime;
using voice::transcribe::normalize_language;
using voice::transcribe::transcriptions_url;

const std::string kAudio = "UklGRg==";  // "RIFF"

// Runs transcribe_audio through the dispatcher, with the fake server standing for the cloud.
// Provider rows are cleared first, so a test sees its own row or, for the legacy settings, none.
class TranscribeTest : public voice_test::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    exec("DELETE FROM model_providers");
  }

  // Inserts one default provider under a fixed id. A test that needs another configuration deletes
  // the row before calling this again.
  void provider(const std::string& base_url, const std::string& key, const std::string& capabilities = "{}") {
    with_db([&](sqlite::Connection& db) {
      auto inserted = db.execute(
          "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
          "capabilities_json, created_at, updated_at) VALUES ('provider_t', 'T', ?1, ?2, 'chat', 0.7, 1, ?3, 1, 1)",
          base_url, key, capabilities);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
  }

  // Fills in audio and media type only where the key is absent. A key given as empty or null stays
  // as it is, so {"audioBase64", ""} reaches the command and tests the empty recording.
  Result<json> transcribe(json args) {
    if (!args.contains("audioBase64")) args["audioBase64"] = kAudio;
    if (!args.contains("mimeType")) args["mimeType"] = "audio/webm;codecs=opus";
    return invoke("transcribe_audio", args);
  }

  FakeProvider server_;
};

// Only the audio capability varies; the rest stay "unknown", so a refusal can be traced to audio.
std::string audio_capabilities(const char* audio) {
  return std::string(R"({"tools":"unknown","vision":"unknown","audio":")") + audio +
         R"(","video":"unknown","reasoning":"unknown","jsonMode":"unknown","streaming":"unknown","source":"detected"})";
}

TEST_F(TranscribeTest, UploadsTheFormBesideTheChatEndpoint) {
  // The stored URL names the chat endpoint and ends in a slash, and the key has blanks around it.
  // The request must still arrive at /v1/audio/transcriptions with a clean "Bearer sk-test".
  provider(server_.base_url() + "/chat/completions/", "  sk-test  ", audio_capabilities("supported"));
  server_.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json_answer(200, json{{"text", "  你好 world \n"}}));
  auto text = transcribe(json{{"audioBase64", "\n " + kAudio + " \r\n"}, {"language", " zh-CN "}, {"model", " whisper-large "}});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "你好 world");

  auto sent = server_.requests_to("POST", "/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-test");
  const std::string& body = sent[0].body;
  // The part holds the decoded bytes "RIFF", not the base64 text. The media type keeps its codecs
  // parameter while the file name takes just the extension.
  EXPECT_NE(body.find("name=\"file\"; filename=\"recording.webm\"\r\nContent-Type: audio/webm;codecs=opus\r\n\r\nRIFF"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("name=\"model\"\r\n\r\nwhisper-large\r\n"), std::string::npos);
  EXPECT_NE(body.find("name=\"language\"\r\n\r\nzh\r\n"), std::string::npos);
  // Both names were found above, so this compares two real positions: the file part comes before
  // the model.
  EXPECT_LT(body.find("name=\"file\""), body.find("name=\"model\""));
}

// A blank language leaves the field out of the form, and a null model becomes "whisper-1". Unknown
// audio support does not block the upload.
TEST_F(TranscribeTest, DefaultsWithoutModelOrLanguage) {
  provider(server_.base_url(), "k");  // never probed: "{}" counts as unknown
  server_.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json_answer(200, json{{"text", "ok"}}));
  ASSERT_TRUE(transcribe(json{{"language", "  "}, {"model", nullptr}}).ok());
  const std::string body = server_.requests_to("POST", "/v1/audio/transcriptions")[0].body;
  EXPECT_NE(body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_EQ(body.find("name=\"language\""), std::string::npos);
}

// SetUp removed the provider rows, so the base URL and key come from the two settings. There is no
// row whose capabilities could be consulted.
TEST_F(TranscribeTest, LegacySettingsSkipTheCapabilityLookup) {
  set_setting("model_base_url", server_.base_url());
  set_setting("model_api_key", "legacy");
  server_.on("POST", "/v1/audio/transcriptions", ScriptedResponse::json_answer(200, json{{"text", "legacy ok"}}));
  auto text = transcribe(json::object());
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text.value(), "legacy ok");
}

// Each case gets one step further: capability, base URL, key, then audio. The first also has an
// empty URL and key, so its error proves that the capability is checked before them.
TEST_F(TranscribeTest, ChecksComeInTheirOrderAndSendNothing) {
  struct Case {
    const char* base_url;
    const char* key;
    std::string capabilities;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "", audio_capabilities("unsupported"), json::object(), "voice.whisperUnsupported"},
      {"  ", "k", "{}", json::object(), "Configure a model provider base URL in Settings before using voice input."},
      {"http://127.0.0.1:9", " ", "{}", json::object(), "Configure an API key in Settings before using voice input."},
      {"http://127.0.0.1:9", "k", "{}", json{{"audioBase64", ""}}, "Recorded audio is empty"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM model_providers");
    provider(c.base_url, c.key, c.capabilities);
    auto answer = transcribe(c.args);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  // The row of the last case is still there, so these payloads reach the decoder. It refuses a
  // data URL prefix, missing padding and an inner space. "UklGRh==" fails because "h" is 33, which
  // sets a bit beyond the last byte, where "g" is 32 and leaves those bits zero.
  for (const char* bad : {"data:audio/webm;base64,UklGRg==", "UklGR", "Uk lGRg==", "UklGRh=="}) {
    auto answer = transcribe(json{{"audioBase64", bad}});
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(answer.error().starts_with("Invalid audio payload: ")) << answer.error();
  }
  EXPECT_TRUE(server_.requests().empty());
}

// One scripted reply is queued before each call, so reply and error stay paired. Blank, null and
// absent text all mean that no speech was heard.
TEST_F(TranscribeTest, ReplyRules) {
  provider(server_.base_url(), "k");
  struct Case {
    ScriptedResponse reply;
    std::string error;
  };
  // A 400 whose detail says "Not Found" is read like a 404: the provider has no such endpoint.
  // Other failures quote status and body, with a placeholder where the code has no standard
  // phrase.
  const std::vector<Case> cases = {
      {ScriptedResponse::json_answer(200, json{{"text", "   "}}), "No speech detected"},
      {ScriptedResponse::json_answer(200, json{{"text", nullptr}}), "No speech detected"},
      {ScriptedResponse::json_answer(200, json{{"other", 1}}), "No speech detected"},
      {ScriptedResponse::text(404, "nope"), "voice.whisperUnsupported"},
      {ScriptedResponse::text(400, R"({"detail":"Not Found"})"), "voice.whisperUnsupported"},
      {ScriptedResponse::text(500, "boom"), "Transcription failed (500 Internal Server Error): boom"},
      {ScriptedResponse::text(599, "odd"), "Transcription failed (599 <unknown status code>): odd"},
  };
  for (const auto& c : cases) {
    server_.queue("POST", "/v1/audio/transcriptions", c.reply);
    auto answer = transcribe(json::object());
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  // A success status with a body that is not JSON is an error too; its wording is left open.
  server_.queue("POST", "/v1/audio/transcriptions", ScriptedResponse::text(200, "not json"));
  auto broken = transcribe(json::object());
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().empty());
}

// A provider that takes the upload and never answers ends the call at the
// time limit instead of holding its thread for good.
TEST_F(TranscribeTest, ASilentProviderEndsAtTheTimeLimit) {
  provider(server_.base_url(), "k");
  server_.on("POST", "/v1/audio/transcriptions", ScriptedResponse::stall());
  // Called directly rather than through the command, so that the test can pass its own limits.
  // Connecting succeeds at once, and the 300 ms total is what ends the call.
  voice::transcribe::TranscribeRequest request{kAudio, "audio/wav", std::nullopt, std::nullopt};
  auto answer = voice::transcribe::transcribe_audio(*state_, request, {.connect = std::chrono::seconds(5),
                                                                       .total = std::chrono::milliseconds(300)});
  // Released before the checks, because a failing ASSERT leaves the test at once and would skip
  // it.
  server_.release_stalls();
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
  // One request: a timeout is not followed by another upload.
  EXPECT_EQ(server_.requests_to("POST", "/v1/audio/transcriptions").size(), 1u);
}

// Parameters after the media type do not matter, but letter case does: "audio/MP4" is not
// recognised and gets the fallback "webm", as does an empty type.
TEST(TranscribeHelpers, FileExtensionByMediaType) {
  const std::pair<const char*, const char*> cases[] = {
      {"audio/webm;codecs=opus", "webm"}, {"audio/mp4", "m4a"},  {"audio/x-m4a", "m4a"},
      {"audio/mpeg", "mp3"},              {"audio/ogg;codecs=opus", "ogg"}, {"audio/wav", "wav"},
      {"audio/MP4", "webm"},              {"", "webm"},
  };
  for (const auto& [mime, extension] : cases) EXPECT_EQ(extension_for_mime(mime), extension) << mime;
}

TEST(TranscribeHelpers, EndpointAndLanguage) {
  for (const char* base : {"https://h/api", "https://h/api/", " https://h/api/chat/completions/ ",
                           "https://h/api/completions", "https://h/api//chat/completions"}) {
    EXPECT_EQ(transcriptions_url(base), "https://h/api/audio/transcriptions") << base;
  }
  // The part before the hyphen is kept, in lower case. A blank value gives none, which is what
  // leaves the field out of the form.
  EXPECT_EQ(normalize_language("zh-CN"), "zh");
  EXPECT_EQ(normalize_language("  en-US "), "en");
  EXPECT_EQ(normalize_language("EN"), "en");
  EXPECT_EQ(normalize_language(" "), std::nullopt);
}

}  // namespace
