// The voice settings record through its commands.
#include <gtest/gtest.h>

#include "voice/voice_settings.h"
#include "voice_fixture.h"

namespace {

using voice_test::StateTest;

// Saves and reads the voice settings through the commands and compares both the answers and the
// texts stored under the voice_ names. The record built here is complete, and its values all
// differ from the defaults, so a field that was not saved shows up. It also carries providers that
// get replaced, padded texts and an empty language; tests that need a bad record damage a copy.
json full_settings() {
  return json{{"ttsEnabled", false}, {"ttsProvider", "azure"},  {"ttsVoice", "  en-US-AriaNeural \t"},
              {"sttEnabled", false}, {"sttProvider", "whisper"}, {"sttLang", ""},
              {"sttModel", " gpt-4o-transcribe "}, {"autoSend", false}};
}

TEST_F(StateTest, FreshDatabaseAnswersTheDefaults) {
  auto answer = invoke("get_voice_settings");
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Compared as dumped text, so the order of the keys is checked along with the values.
  EXPECT_EQ(jsonx::dump(answer.value()),
            R"({"ttsEnabled":true,"ttsProvider":"edge","ttsVoice":"zh-CN-XiaoxiaoNeural","sttEnabled":true,)"
            R"("sttProvider":"sherpa","sttLang":"zh-CN","sttModel":"whisper-1","autoSend":true})");
}

TEST_F(StateTest, SaveFixesProvidersTrimsTextsAndKeepsAnEmptyLanguage) {
  auto saved = invoke("save_voice_settings", json{{"settings", full_settings()}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(jsonx::dump(saved.value()),
            R"({"ttsEnabled":false,"ttsProvider":"edge","ttsVoice":"en-US-AriaNeural","sttEnabled":false,)"
            R"("sttProvider":"sherpa","sttLang":"","sttModel":"gpt-4o-transcribe","autoSend":false})");
  // The replacement is what gets stored, not merely what is answered; switches are stored as the
  // texts "true" and "false".
  EXPECT_EQ(setting("voice_tts_provider"), "edge");
  EXPECT_EQ(setting("voice_stt_provider"), "sherpa");
  EXPECT_EQ(setting("voice_auto_send"), "false");
  // The stored empty text wins over the default on later reads.
  auto again = invoke("get_voice_settings");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value()["sttLang"], "");
}

TEST_F(StateTest, StoredProviderTextsAreIgnoredOnRead) {
  // Written straight to the store, past the save command, so this shows that reading applies the
  // fixed providers by itself.
  set_setting("voice_tts_provider", "azure");
  set_setting("voice_stt_provider", "whisper");
  // Reads as false despite the spaces and the capital letter.
  set_setting("voice_tts_enabled", " No ");
  auto answer = invoke("get_voice_settings");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value()["ttsProvider"], "edge");
  EXPECT_EQ(answer.value()["sttProvider"], "sherpa");
  EXPECT_EQ(answer.value()["ttsEnabled"], false);
}

TEST_F(StateTest, IncompleteOrMistypedRecordIsRefusedBeforeAnythingIsStored) {
  json missing = full_settings();
  missing.erase("autoSend");
  json mistyped = full_settings();
  // The text "false" is not accepted for a boolean in the record, even though the store keeps it
  // in that form.
  mistyped["sttEnabled"] = "false";
  for (const json& settings : {missing, mistyped}) {
    auto answer = invoke("save_voice_settings", json{{"settings", settings}});
    ASSERT_FALSE(answer.ok());
    // The error must name the field at fault: the record without autoSend is the missing case, the
    // other one has the mistyped sttEnabled.
    EXPECT_NE(answer.error().find(settings.contains("autoSend") ? "sttEnabled" : "autoSend"), std::string::npos)
        << answer.error();
  }
  // ttsEnabled was valid in both records, so its absence shows that checking finishes before the
  // first write.
  EXPECT_EQ(setting("voice_tts_enabled"), std::nullopt);
}

TEST_F(StateTest, MicrophoneHintIsAFixedText) {
  for (int i = 0; i < 2; ++i) {
    auto answer = invoke("open_microphone_settings");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer.value(), "Open microphone settings manually in your system privacy settings.");
  }
}

}  // namespace
