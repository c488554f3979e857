// Offline recognition through the recogniser program.
#include "voice/sherpa_recognize.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/dirs.h"
#include "platform/ids.h"
#include "platform/json.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/text.h"
#include "voice/sherpa_files.h"

namespace voice::sherpa {

namespace fs = std::filesystem;

namespace {

// Turns captured samples into a transcript by way of an external program. recognize_offline looks
// up the program and model files, has encode_wav build the recording in memory, writes it to a
// uniquely named file, runs the program over it and passes its standard output to
// parse_recognizer_output. Both output forms, JSON and plain, go through clean_transcript before
// they are returned. The one piece of shared state is the atomic timeout override, read once per
// run.
void put_u32(std::string& out, uint32_t value) {
  // Shifting puts the low byte first on a host of any byte order, as WAV requires: 16000 (0x3E80)
  // goes out as 80 3E 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void put_u16(std::string& out, uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

bool is_progress_line(std::string_view line) {
  return line.starts_with("Started") || line.starts_with("Done") || line.starts_with("num_threads");
}

/// The cleaned text of a JSON line, empty when the line is no such object.
std::string json_line_text(std::string_view line) {
  // A parse failure, a non-object and a missing "text" all give an empty string, so the caller
  // moves on to the next line instead of failing.
  auto parsed = jsonx::parse(line);
  if (!parsed.ok() || !parsed->is_object()) return {};
  auto text = jsonx::get_string(parsed.value(), "text");
  return text ? clean_transcript(text::trim(*text)) : std::string();
}

// Negative means no override. Zero is a real override, hence the >= 0 test in
// recognizer_timeout().
std::atomic<int64_t> g_timeout_override_ms{-1};

std::chrono::milliseconds recognizer_timeout() {
  int64_t override_ms = g_timeout_override_ms.load();
  return override_ms >= 0 ? std::chrono::milliseconds(override_ms) : kRecognizerTimeout;
}

// A recording is what the user said: it is created for the owner alone, under
// a fresh name (O_EXCL, so nothing placed there beforehand is written through).
Status write_private_file(const fs::path& path, std::string_view bytes) {
  TRY(dirs::create_dir_all(path.parent_path()));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return oserr::error(errno);
  while (!bytes.empty()) {
    // write() may take fewer bytes than offered, so the view shrinks by what was taken and the
    // loop offers the rest.
    ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      // close() may overwrite errno, so the cause of the failed write is kept first.
      int saved = errno;
      ::close(fd);
      return oserr::error(saved);
    }
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  // A delayed write error can surface only here, and a recording cut short must not reach the
  // recogniser.
  if (::close(fd) != 0) return oserr::error(errno);
  return {};
}

process::Command recognizer_command(const fs::path& program, const SherpaModelFiles& files, std::string_view tier,
                                    const fs::path& wav) {
  process::Command command;
  command.argv = {program.string(), "--tokens=" + files.tokens.string(),
                  (tier == "lite" ? "--paraformer=" : "--sense-voice-model=") + files.model.string(), wav.string()};
  // The runtime's shared libraries sit beside its bin folder.
  const fs::path libs = program.parent_path() / ".." / "lib";
  // With the error_code overload, a folder that cannot be examined counts as absent instead of
  // throwing.
  std::error_code code;
  if (fs::exists(libs, code)) command.env.emplace_back("LD_LIBRARY_PATH", libs.string());
  return command;
}

// Removes the recording however the recognition ends.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

}  // namespace

void set_recognizer_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout_override_ms.store(timeout ? timeout->count() : -1);
}

fs::path recording_folder(const fs::path& data_dir) { return data_dir / "tmp" / "recordings"; }

std::string encode_wav(const std::vector<int16_t>& samples, uint32_t sample_rate) {
  const uint32_t data_bytes = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so the 44-byte header adds 36: 16000 samples
  // give 32000 data bytes and 32036 here.
  put_u32(out, data_bytes + 36);
  out += "WAVEfmt ";
  // A 16-byte format block: PCM, one channel, the rate, bytes per second (rate times 2), 2 bytes
  // per frame, 16 bits per sample.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, sample_rate);
  put_u32(out, sample_rate * 2);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_bytes);
  for (int16_t sample : samples) put_u16(out, static_cast<uint16_t>(sample));
  return out;
}

std::string clean_transcript(std::string_view text) {
  // Tags are cut first without leaving a blank, then whitespace is normalised: "<|en|>good  <|x|>
  // day" becomes "good   day", then "good day".
  std::string stripped;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t open = text.find("<|", pos);
    if (open == std::string_view::npos) {
      stripped.append(text.substr(pos));
      break;
    }
    stripped.append(text.substr(pos, open - pos));
    // The search starts past the opening mark, so the bar in "<|>" cannot serve as both opening
    // and closing.
    size_t close = text.find("|>", open + 2);
    if (close == std::string_view::npos) break;
    pos = close + 2;
  }
  std::string out;
  std::string word;
  size_t at = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out.push_back(' ');
    out += word;
    word.clear();
  };
  while (at < stripped.size()) {
    size_t start = at;
    // decode_at moves `at` past the character, so start..at spans its original bytes, which are
    // copied unchanged.
    char32_t c = text::decode_at(stripped, at);
    if (text::is_unicode_whitespace(c)) {
      flush();
    } else {
      word.append(stripped, start, at - start);
    }
  }
  flush();
  return out;
}

Result<std::string> parse_recognizer_output(std::string_view output, std::string_view tier) {
  std::string latest_plain;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // A last line without a newline is still handled; the emptied view then ends the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim_view(line);
    if (line.empty() || is_progress_line(line)) continue;
    // On other tiers a JSON line with words returns at once, while one without words is dropped
    // and leaves latest_plain as it was.
    if (tier == "lite" || !line.starts_with('{')) {
      latest_plain = std::string(line);
      continue;
    }
    if (std::string words = json_line_text(line); !words.empty()) return words;
  }
  std::string cleaned = clean_transcript(text::trim(latest_plain));
  if (cleaned.empty()) return fail("Sherpa returned empty transcript");
  return cleaned;
}

Result<std::string> recognize_offline(const fs::path& data_dir, std::string_view tier,
                                      const std::vector<int16_t>& samples, uint32_t sample_rate,
                                      const std::function<bool()>& cancelled) {
  if (samples.empty()) return fail("No audio captured");
  if (tier == "streaming" || tier == "streaming-hq") {
    return fail("Streaming Sherpa tiers are not supported in this build yet. Use the standard tier.");
  }
  const fs::path program = TRY(resolve_recognizer_path(data_dir));
  const SherpaModelFiles files = TRY(resolve_model_files(data_dir, tier));
  // Built before the write, so a half-written file is removed too, and alive until the function
  // returns, so the file is there for the whole run.
  const RemoveOnExit wav{recording_folder(data_dir) / ("veltrin-sherpa-" + ids::new_uuid() + ".wav")};
  TRY(write_private_file(wav.path, encode_wav(samples, sample_rate)));
  process::RunOptions options;
  options.timeout = recognizer_timeout();
  options.cancelled = cancelled;
  auto ran = process::run(recognizer_command(program, files, tier, wav.path), options);
  if (!ran.ok()) return fail("Failed to run Sherpa offline recognizer: " + ran.error());
  // Cancellation and timeout are tested ahead of the exit status, so a stopped run is reported as
  // such and not as a recogniser failure.
  if (ran->cancelled) return fail(std::string(kCancelledText));
  if (ran->timed_out) return fail(std::string(kTimedOutText));
  if (!ran->status.success()) {
    return fail("Sherpa recognition failed: " + text::trim(text::to_valid_utf8(ran->stderr_bytes)));
  }
  return parse_recognizer_output(text::to_valid_utf8(ran->stdout_bytes), tier);
}

}  // namespace voice::sherpa
