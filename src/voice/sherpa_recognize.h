// One offline recognition: the samples written as a temporary WAV file, the
// recogniser program run over it, and its output turned into a transcript.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voice::sherpa {

/// Longest run of the recogniser over one recording; past it the program is
/// stopped with its process group. Recognition takes seconds even for long
/// recordings, so a run this long means a recogniser that hangs.
inline constexpr std::chrono::milliseconds kRecognizerTimeout{120'000};

/// Replaces kRecognizerTimeout for tests (nullopt restores it).
void set_recognizer_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

/// The folder of the data directory that holds a recording while it is
/// recognised; only the program's user may read it.
std::filesystem::path recording_folder(const std::filesystem::path& data_dir);

/// The 44-byte header and the samples of a mono 16-bit PCM WAV file.
std::string encode_wav(const std::vector<int16_t>& samples, uint32_t sample_rate);

/// Removes "<|...|>" tags (an unclosed one to the end) and joins the words
/// with single blanks.
std::string clean_transcript(std::string_view text);

/// The transcript in the recogniser's standard output: for the "lite" tier
/// the last plain line, otherwise the first JSON line with words in "text"
/// (else the last plain line). Progress lines are skipped. Fails with "Sherpa
/// returned empty transcript".
Result<std::string> parse_recognizer_output(std::string_view output, std::string_view tier);

/// Runs the recogniser over everything recorded. The recording is written
/// owner-only into recording_folder() and removed afterwards, however the run
/// ends. `cancelled` is polled while the recogniser runs; true stops it.
/// Fails with "No audio captured", the streaming-tier refusal, the
/// file-lookup texts, "Failed to run Sherpa offline recognizer: <system
/// text>", "Sherpa recognition failed: <standard error>", kCancelledText,
/// kTimedOutText or the empty-transcript text.
Result<std::string> recognize_offline(const std::filesystem::path& data_dir, std::string_view tier,
                                      const std::vector<int16_t>& samples, uint32_t sample_rate,
                                      const std::function<bool()>& cancelled = {});

inline constexpr std::string_view kCancelledText = "Sherpa recognition was cancelled";
inline constexpr std::string_view kTimedOutText = "Sherpa recognition timed out";

}  // namespace voice::sherpa
