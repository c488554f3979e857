// Cloud transcription: one recording uploaded as a multipart form to the
// active provider's "/audio/transcriptions" endpoint, the reply's "text" the
// transcript. Nothing is stored or logged.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct AppState;

namespace voice::transcribe {

inline constexpr std::string_view kUnsupported = "voice.whisperUnsupported";
inline constexpr std::string_view kDefaultModel = "whisper-1";

/// Limits of one upload. The provider answers only once the whole recording
/// is transcribed, so the exchange is bounded as a whole: a dictation is
/// minutes at most and is transcribed far faster, while a provider that
/// never answers would otherwise hold its thread for good.
inline constexpr std::chrono::milliseconds kConnectTimeout{15'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{300'000};

struct TranscribeLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds total = kTotalTimeout;
};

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

/// Runs one transcription within `limits`. The database lock is held only
/// while the settings and the provider's capability are read, never across
/// the upload.
Result<std::string> transcribe_audio(AppState& state, const TranscribeRequest& request,
                                     const TranscribeLimits& limits = {});

}  // namespace voice::transcribe
