// The eight voice settings as one record: read from `app_settings` with their
// defaults and written to the page. Two of them are fixed (speech output
// always "edge", speech input always "sherpa"), whatever is stored.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace voice {

struct VoiceSettings {
  bool ttsEnabled = true;
  std::string ttsProvider = "edge";
  std::string ttsVoice = "zh-CN-XiaoxiaoNeural";
  bool sttEnabled = true;
  std::string sttProvider = "sherpa";
  std::string sttLang = "zh-CN";
  std::string sttModel = "whisper-1";
  bool autoSend = true;
};

/// A stored flag: false only for "0", "no" or "false" (trimmed, any letter
/// case); every other text, the empty one included, is true.
bool parse_flag(std::string_view stored);

/// Reads the eight keys on the caller's locked connection; a missing row or a
/// failed read gives that key's default. Never fails.
VoiceSettings load_voice_settings(const sqlite::Connection& connection);

/// {"ttsEnabled","ttsProvider","ttsVoice","sttEnabled","sttProvider","sttLang","sttModel","autoSend"}.
json serialize_voice_settings(const VoiceSettings& settings);

/// The page's record: all eight keys with their JSON types (unknown keys
/// skipped). Fails with the strict reader's text naming the key.
Result<VoiceSettings> read_voice_settings(const json& value);

/// Writes the eight keys one by one (texts trimmed, providers fixed); the
/// first failing write ends it with the database's text, and the keys before
/// it stay written.
Status store_voice_settings(const sqlite::Connection& connection, const VoiceSettings& settings);

/// Any speech-input provider name maps to the local recogniser.
std::string normalize_stt_provider(std::string_view provider);

}  // namespace voice
