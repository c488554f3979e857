// One offline recognition: the samples written as a temporary WAV file, the
// recogniser program run over it, and its output turned into a transcript.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voice::sherpa {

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

/// Runs the recogniser over everything recorded. Fails with "No audio
/// captured", the streaming-tier refusal, the file-lookup texts, "Failed to
/// run Sherpa offline recognizer: <system text>", "Sherpa recognition
/// failed: <standard error>" or the empty-transcript text.
Result<std::string> recognize_offline(const std::filesystem::path& data_dir, std::string_view tier,
                                      const std::vector<int16_t>& samples, uint32_t sample_rate);

}  // namespace voice::sherpa
