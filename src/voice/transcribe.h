// Cloud transcription: one recording uploaded as a multipart form to the
// active provider's "/audio/transcriptions" endpoint, the reply's "text" the
// transcript. Nothing is stored or logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct AppState;

namespace voice::transcribe {

inline constexpr std::string_view kUnsupported = "voice.whisperUnsupported";
inline constexpr std::string_view kDefaultModel = "whisper-1";

struct TranscribeRequest {
  std::string audioBase64;
  std::string mimeType;
  std::optional<std::string> language;
  std::optional<std::string> model;
};

/// "m4a", "mp3", "wav", "ogg" or "webm" by case-sensitive substring tests.
std::string extension_for_mime(std::string_view mime_type);

/// The endpoint beside a chat base URL ("/chat/completions" and
/// "/completions" suffixes dropped), ahead of the base URL's query.
std::string transcriptions_url(std::string_view base_url);

/// The language hint up to its first "-", lower-cased; none when blank.
std::optional<std::string> normalize_language(std::string_view language);

/// Runs one transcription. The database lock is held only while the settings
/// and the provider's capability are read, never across the upload.
Result<std::string> transcribe_audio(AppState& state, const TranscribeRequest& request);

}  // namespace voice::transcribe
