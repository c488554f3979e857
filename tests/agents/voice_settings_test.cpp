// The voice settings reader that the start-up snapshot uses.
#include "voice/voice_settings.h"

#include <gtest/gtest.h>

#include "agents_fixture.h"

namespace {

TEST(VoiceFlag, FalseOnlyWhenExplicitlySwitchedOff) {
  // Case and surrounding whitespace do not matter for the words that switch a flag off.
  for (const char* off : {"0", "no", "false", " No ", "FALSE", "\tfalse\n"}) EXPECT_FALSE(voice::parse_flag(off)) << off;
  // Everything else counts as on, even an empty text and "off"; "nope" shows that the whole word
  // is compared, not its start.
  for (const char* on : {"", "1", "yes", "true", "off", "nope"}) EXPECT_TRUE(voice::parse_flag(on)) << on;
}

class VoiceSettingsRead : public agents_test::AgentsDb {};

TEST_F(VoiceSettingsRead, StoredTextsWinExceptTheFixedProviders) {
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"voice_tts_enabled", "false"},
           {"voice_tts_provider", "other"},
           {"voice_tts_voice", " en-US-Voice "},
           {"voice_stt_provider", "cloud"},
           {"voice_stt_lang", ""},
           {"voice_auto_send", "0"},
       }) {
    ASSERT_TRUE(settings::upsert_app_setting(db_, key, value).ok());
  }
  // The stored "other" and "cloud" give way to edge and sherpa, while the voice keeps its spaces
  // and the empty language stays empty. sttEnabled and sttModel are not written above, so they
  // show their defaults.
  EXPECT_EQ(jsonx::dump(voice::serialize_voice_settings(voice::load_voice_settings(db_))),
            R"({"ttsEnabled":false,"ttsProvider":"edge","ttsVoice":" en-US-Voice ","sttEnabled":true,)"
            R"("sttProvider":"sherpa","sttLang":"","sttModel":"whisper-1","autoSend":false})");
}

}  // namespace
