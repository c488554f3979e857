// Text to speech through the read-aloud websocket service: one connection
// per call, a configuration message and one SSML document sent, the MP3
// audio that streams back gathered until the turn ends. The only state kept
// between calls is the offset between the local clock and the service's,
// which keeps the request signature inside the service's time window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voice::edge_tts {

inline constexpr std::string_view kServiceUrl =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
/// Replaces kServiceUrl (tests: a local "ws://" server).
inline constexpr std::string_view kServiceUrlEnv = "VELTRIN_EDGE_TTS_URL";
inline constexpr std::string_view kClientToken = "6A5AA1D4EAFF4E9FB37E23D68491D6F4";
inline constexpr std::string_view kOrigin = "chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold";
inline constexpr std::string_view kBrowserVersion = "143.0.3650.75";
inline constexpr std::string_view kSignatureVersion = "1-143.0.3650.75";
inline constexpr std::string_view kOutputFormat = "audio-24khz-48kbitrate-mono-mp3";
inline constexpr std::chrono::milliseconds kReceiveDeadline{15000};
inline constexpr int64_t kEpochShiftSeconds = 11644473600;
inline constexpr int64_t kSignatureWindowSeconds = 300;

/// Seconds to add to the local clock to get the service's clock.
extern std::atomic<int64_t> clock_skew_seconds;

/// The "Sec-MS-GEC" value for a local clock reading in Unix seconds
/// (fraction allowed; before 1970 counts as 0) and a clock offset.
std::string sec_ms_gec_at(double unix_seconds, int64_t skew_seconds);
/// The value for now and the current clock offset.
std::string sec_ms_gec();

/// Sets the clock offset from a handshake's Date header when it parses as an
/// RFC 2822 date; anything else leaves it unchanged.
void apply_server_date(std::string_view date);
/// Unix seconds of an RFC 2822 date, or none.
std::optional<int64_t> parse_rfc2822(std::string_view date);

/// "&", "<" and ">" escaped, in that order; nothing else changed.
std::string escape_text(std::string_view text);
/// The one-line SSML document for a voice and an already escaped text.
std::string build_ssml(std::string_view voice, std::string_view escaped_text);
/// UTC time in RFC 3339 with "+00:00" and the shortest exact fraction.
std::string timestamp(std::chrono::system_clock::time_point at);
std::string config_message(std::string_view timestamp);
std::string ssml_message(std::string_view request_id, std::string_view timestamp, std::string_view ssml);

/// The audio of one binary frame: the bytes after its header, or nothing
/// when the frame is shorter than 2 bytes or holds only its header.
std::string_view frame_audio(std::string_view frame);

/// Where a websocket address leads: `host` and `port` for the resolver and
/// TLS (an IPv6 literal without its brackets; the scheme's port when none is
/// given), `host_header` as the Host header carries it (brackets kept, the
/// port added only when it is not the scheme's own) and the path.
struct Endpoint {
  bool secure = true;
  std::string host;
  std::string port;
  std::string host_header;
  std::string path;
};

/// Reads a "ws://" or "wss://" address; fails for other schemes and for an
/// address without a host.
Result<Endpoint> parse_endpoint(std::string_view url);

struct SynthesisOptions {
  std::string url;  // the service endpoint, without query
  std::chrono::milliseconds receive_deadline = kReceiveDeadline;
};
/// kServiceUrl, or its replacement from the environment.
SynthesisOptions default_options();

/// Runs the whole exchange for a trimmed text and voice. Fails with the
/// websocket layer's text, "Edge TTS request timed out" or "Edge TTS returned
/// no audio data".
Result<std::string> synthesize(std::string_view text, std::string_view voice,
                               const SynthesisOptions& options = default_options());

}  // namespace voice::edge_tts
