// Reading and writing the voice settings record.
#include "voice/voice_settings.h"

#include "db/settings_store.h"
#include "platform/text.h"

namespace voice {

namespace {

// Carries the voice settings between three forms: text rows in the settings store, the
// VoiceSettings struct and the page's JSON. Loading starts from a default-built struct and passes
// its own members as fallbacks, while on/off rows fall back to the text "true" and go through
// parse_flag. Storing writes flags as "true" or "false", which parse_flag reads back unchanged.
// Nothing is kept between calls; the caller supplies the connection.
bool read_flag(const sqlite::Connection& connection, std::string_view key) {
  return parse_flag(settings::get_app_setting_or(connection, key, "true"));
}

}  // namespace

bool parse_flag(std::string_view stored) {
  // Trimming and folding come before the comparison, so " FALSE " reads as off, while "off"
  // matches none of the three words and reads as on.
  const std::string folded = text::ascii_lower(text::trim(stored));
  return folded != "0" && folded != "no" && folded != "false";
}

VoiceSettings load_voice_settings(const sqlite::Connection& connection) {
  // The provider keys are not consulted: only one engine of each kind exists.
  VoiceSettings values;
  values.ttsEnabled = read_flag(connection, "voice_tts_enabled");
  // The fallback argument still holds the struct's default at this point, so a missing row leaves
  // the member as it was.
  values.ttsVoice = settings::get_app_setting_or(connection, "voice_tts_voice", values.ttsVoice);
  values.sttEnabled = read_flag(connection, "voice_stt_enabled");
  values.sttLang = settings::get_app_setting_or(connection, "voice_stt_lang", values.sttLang);
  values.sttModel = settings::get_app_setting_or(connection, "voice_stt_model", values.sttModel);
  values.autoSend = read_flag(connection, "voice_auto_send");
  return values;
}

Result<VoiceSettings> read_voice_settings(const json& value) {
  // TRY returns at the first failure, so with several bad keys the error names the earliest in the
  // order read below.
  TRY(jsonx::require_object(value, "VoiceSettings"));
  VoiceSettings out;
  out.ttsEnabled = TRY(jsonx::require_bool(value, "ttsEnabled"));
  out.ttsProvider = TRY(jsonx::require_string(value, "ttsProvider"));
  out.ttsVoice = TRY(jsonx::require_string(value, "ttsVoice"));
  out.sttEnabled = TRY(jsonx::require_bool(value, "sttEnabled"));
  out.sttProvider = TRY(jsonx::require_string(value, "sttProvider"));
  out.sttLang = TRY(jsonx::require_string(value, "sttLang"));
  out.sttModel = TRY(jsonx::require_string(value, "sttModel"));
  out.autoSend = TRY(jsonx::require_bool(value, "autoSend"));
  return out;
}

std::string normalize_stt_provider(std::string_view) { return "sherpa"; }

Status store_voice_settings(const sqlite::Connection& connection, const VoiceSettings& values) {
  auto flag = [](bool on) { return on ? "true" : "false"; };
  TRY(settings::upsert_app_setting(connection, "voice_tts_enabled", flag(values.ttsEnabled)));
  TRY(settings::upsert_app_setting(connection, "voice_tts_provider", "edge"));
  TRY(settings::upsert_app_setting(connection, "voice_tts_voice", text::trim(values.ttsVoice)));
  TRY(settings::upsert_app_setting(connection, "voice_stt_enabled", flag(values.sttEnabled)));
  // The provider in the record has no effect: the function ignores its argument, so "abc" is also
  // stored as "sherpa".
  TRY(settings::upsert_app_setting(connection, "voice_stt_provider", normalize_stt_provider(values.sttProvider)));
  TRY(settings::upsert_app_setting(connection, "voice_stt_lang", text::trim(values.sttLang)));
  TRY(settings::upsert_app_setting(connection, "voice_stt_model", text::trim(values.sttModel)));
  TRY(settings::upsert_app_setting(connection, "voice_auto_send", flag(values.autoSend)));
  return {};
}

// The key names must stay equal to those read_voice_settings requires, so that the page can send
// the same record back.
json serialize_voice_settings(const VoiceSettings& settings) {
  return json{
      {"ttsEnabled", settings.ttsEnabled}, {"ttsProvider", settings.ttsProvider},
      {"ttsVoice", settings.ttsVoice},     {"sttEnabled", settings.sttEnabled},
      {"sttProvider", settings.sttProvider}, {"sttLang", settings.sttLang},
      {"sttModel", settings.sttModel},     {"autoSend", settings.autoSend},
  };
}

}  // namespace voice
