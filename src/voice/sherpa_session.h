// The one dictation session: audio pieces from the page are collected, a
// partial recognition over everything so far runs now and then on a thread
// of its own (its text goes to the page as "sherpa_partial"), and stopping
// runs the final recognition.
//
// States: empty -> active (start; a new start replaces the session and drops
// its audio) -> empty (stop, also when its recognition fails; cancel). While
// active, at most one partial recognition runs at a time. Each session has
// its own number: a partial recognition belongs to the session it started
// in, is stopped once that session is no longer the open one, and can never
// touch a later session. The final recognition runs after the session has
// left the slot (nothing waits for the slot meanwhile); cancel stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

struct AppState;
class Shell;

namespace voice::sherpa {

inline constexpr uint32_t kDefaultSampleRate = 16000;
inline constexpr uint32_t kMinStartSampleRate = 8000;
/// Pacing of partial recognitions: each one runs over the whole recording.
inline constexpr std::chrono::milliseconds kPartialInterval{900};

/// Emits "sherpa_partial"; a partial thread keeps the shell alive through it.
using PartialSink = std::function<void(const json&)>;

/// Checks that the runtime and the stored tier's files are there, then opens
/// a new session. Fails with the lock text, "Sherpa runtime is not downloaded
/// yet", "Sherpa model is not downloaded yet" or the file-lookup texts.
Status start_session(AppState& state, std::optional<uint64_t> sample_rate);

/// Appends little-endian 16-bit samples (Base64 text) and may start a
/// partial recognition. Fails with "Invalid PCM payload: <reason>" or
/// "Sherpa session is not active".
Status add_audio(const std::string& pcm_base64, std::optional<uint64_t> sample_rate, PartialSink partial);

/// Ends the session and answers its final transcript. `on_taken` runs once
/// the session is out of the slot, before the recognition: from then on
/// audio, start and cancel calls no longer depend on this one. Fails with
/// the recognition's texts (kCancelledText when cancel_session came first).
Result<std::string> stop_session(const std::function<void()>& on_taken = {});

/// Drops the session, if any, and stops every recognition under way,
/// the final one of a stopped session included.
void cancel_session();

/// Body of a partial thread (exposed for tests that drive it directly).
void run_partial_recognition(const PartialSink& partial);

/// Test view of the session: sample count and rate, or none when empty.
struct SessionInfo {
  size_t samples;
  uint32_t sample_rate;
  bool partial_running;
};
std::optional<SessionInfo> session_info();

}  // namespace voice::sherpa
