// Upload of one recording to the provider's transcription endpoint.
#include "voice/transcribe.h"

#include "app/app_state.h"
#include "models/model_settings.h"
#include "models/provider_capabilities.h"
#include "platform/endpoint_url.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "voice/base64.h"

namespace voice::transcribe {

namespace {

// Sends one recording to the active provider and returns the text of its reply. transcribe_audio
// copies the settings it needs through read_provider, checks them and the decoded audio, builds
// the multipart request with the URL, extension and language helpers, and leaves the reply to
// read_transcript. Settings are checked before the audio is decoded, so a missing key or URL costs
// no decoding.
struct ProviderView {
  std::string baseUrl;
  std::string apiKey;
  std::string audio = "unknown";
};

std::string audio_capability(const sqlite::Connection& connection, const std::optional<std::string>& provider_id) {
  // A missing provider, a failed query, an absent row and unreadable capabilities all end as
  // "unknown", which lets the upload go ahead; only a stored "unsupported" blocks it.
  if (!provider_id || text::is_blank(*provider_id)) return "unknown";
  auto stored = connection.query_optional("SELECT capabilities_json FROM model_providers WHERE id = ?1",
                                          [](const sqlite::Statement& row) { return row.column_text(0); },
                                          *provider_id);
  if (!stored.ok() || !stored.value()) return "unknown";
  auto capabilities = settings::capabilities::deserialize_capabilities(**stored);
  return capabilities.ok() ? capabilities->audio : "unknown";
}

Result<ProviderView> read_provider(AppState& state) {
  // The lock guard ends with this function, and the returned view owns its strings, so the caller
  // can go on to the network without the lock.
  auto db = TRY(state.db.lock());
  ModelSettings settings = settings::load_active_model_settings(*db);
  return ProviderView{settings.baseUrl, settings.apiKey, audio_capability(*db, settings.providerId)};
}

void strip_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

Result<std::string> read_transcript(const http::Response& response) {
  if (!response.is_success()) {
    // A missing endpoint shows as status 404 or as this exact body text under another error
    // status; both map to the unsupported marker instead of the raw reply.
    if (response.status == 404 || response.body.find("\"detail\":\"Not Found\"") != std::string::npos) {
      return fail(std::string(kUnsupported));
    }
    return fail("Transcription failed (" + http::status_text(response.status) + "): " + response.body);
  }
  auto parsed = TRY(jsonx::parse(response.body));
  if (!parsed.is_object()) return jsonx::invalid_type(parsed, "struct WhisperResponse");
  // A reply without "text" is treated like a blank one and ends as "No speech detected".
  auto text = TRY(jsonx::optional_string(parsed, "text"));
  std::string transcript = text::trim(text.value_or(""));
  if (transcript.empty()) return fail("No speech detected");
  return transcript;
}

}  // namespace

std::string extension_for_mime(std::string_view mime) {
  // The test is for substrings because a MIME type may carry parameters: "audio/ogg;codecs=opus"
  // gives "ogg". An empty or unmatched type falls through to "webm".
  auto has = [&](std::string_view part) { return mime.find(part) != std::string_view::npos; };
  if (has("mp4") || has("m4a")) return "m4a";
  if (has("mpeg") || has("mp3")) return "mp3";
  if (has("wav")) return "wav";
  if (has("ogg")) return "ogg";
  return "webm";
}

std::string transcriptions_url(std::string_view base_url) {
  std::string url(http::endpoint_path_part(base_url));
  // The longer suffix must come first, since it also ends in "/completions"; the other order would
  // leave "/chat" behind. A path of "/v1/chat/completions" becomes "/v1/audio/transcriptions".
  for (std::string_view suffix : {std::string_view("/chat/completions"), std::string_view("/completions")}) {
    if (url.ends_with(suffix)) {
      url.resize(url.size() - suffix.size());
      strip_trailing_slashes(url);
    }
  }
  return url + "/audio/transcriptions" + std::string(http::endpoint_query_part(base_url));
}

std::optional<std::string> normalize_language(std::string_view language) {
  std::string_view trimmed = text::trim_view(language);
  if (trimmed.empty()) return std::nullopt;
  // Without a "-", find gives npos and substr keeps the whole text: "en-US" becomes "en", "DE"
  // becomes "de".
  return text::ascii_lower(trimmed.substr(0, trimmed.find('-')));
}

Result<std::string> transcribe_audio(AppState& state, const TranscribeRequest& request,
                                     const TranscribeLimits& limits) {
  const ProviderView provider = TRY(read_provider(state));
  if (provider.audio == "unsupported") return fail(std::string(kUnsupported));
  if (text::is_blank(provider.baseUrl)) {
    return fail("Configure a model provider base URL in Settings before using voice input.");
  }
  if (text::is_blank(provider.apiKey)) return fail("Configure an API key in Settings before using voice input.");
  std::string model = request.model ? text::trim(*request.model) : std::string();
  // A model that is absent or only blanks falls back to the default, so the form always names one.
  if (model.empty()) model = kDefaultModel;
  auto audio = decode_base64(text::trim_view(request.audioBase64));
  if (!audio.ok()) return fail("Invalid audio payload: " + audio.error());
  if (audio->empty()) return fail("Recorded audio is empty");

  http::Request upload;
  upload.named_by = http::NamedBy::User;
  upload.method = "POST";
  upload.url = transcriptions_url(provider.baseUrl);
  upload.connect_timeout = limits.connect;
  upload.total_timeout = limits.total;
  upload.bearer(text::trim(provider.apiKey));
  http::MultipartPart file;
  file.name = "file";
  // The bytes are taken out of `audio` here, so the checks on it have to come earlier.
  file.data = audio.take_value();
  file.file_name = "recording." + extension_for_mime(request.mimeType);
  file.content_type = request.mimeType;
  upload.multipart.push_back(std::move(file));
  upload.multipart.push_back(http::MultipartPart{"model", model, {}, std::nullopt, std::nullopt});
  // With no usable hint the field is left out altogether, not sent empty.
  if (auto language = request.language ? normalize_language(*request.language) : std::nullopt) {
    upload.multipart.push_back(http::MultipartPart{"language", *language, {}, std::nullopt, std::nullopt});
  }
  // A failed exchange returns here; a reply with an error status still goes on to read_transcript,
  // which words the failure.
  auto response = TRY(state.http_client->send(upload));
  return read_transcript(response);
}

}  // namespace voice::transcribe
