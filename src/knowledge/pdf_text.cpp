// PDF text through the confined reader program, with pdftotext as the
// fallback.
#include "knowledge/pdf_text.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/catalogue.h"
#include "knowledge/extract_shared.h"
#include "logs/log.h"
#include "pdf_reader/page_frames.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "sandbox/confinement.h"
#include "sandbox/converter_confinement.h"

namespace file_extract {

namespace {

namespace fs = std::filesystem;

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// Milliseconds of a shortened pdftotext time-out; 0 keeps kConverterTimeout.
std::atomic<int64_t> g_test_timeout_ms{0};
/// A test's memory bound for the reader; 0 keeps kPdfReaderMemoryBytes.
std::atomic<uint64_t> g_test_reader_memory{0};

std::mutex g_reader_mutex;
std::optional<fs::path> g_test_reader;

uint64_t reader_memory_bytes() {
  const uint64_t shortened = g_test_reader_memory.load();
  return shortened > 0 ? shortened : kPdfReaderMemoryBytes;
}

std::chrono::milliseconds pdftotext_timeout(const ExtractBudget& budget) {
  const int64_t shortened = g_test_timeout_ms.load();
  return std::min(shortened > 0 ? std::chrono::milliseconds(shortened) : kConverterTimeout, budget.pdf_time);
}

/// The fallback reads no more pages than the built-in reader may.
std::vector<std::string> pdftotext_arguments(const fs::path& path, const ExtractBudget& budget) {
  return {"pdftotext", "-l", std::to_string(std::max(budget.max_pdf_pages, 1)), path.string(), "-"};
}

/// Standard output kept from pdftotext: enough bytes for one character more
/// than the caller keeps, whatever their UTF-8 length.
size_t pdftotext_output_cap(const ExtractBudget& budget) {
  if (budget.max_chars >= (SIZE_MAX - 8) / 4) return SIZE_MAX;
  return 4 * (budget.max_chars + 1);
}

// ---- the reader program -------------------------------------------------------

/// Wall-clock time the reader gets: the budget, and a little more for the
/// page it is on when the budget runs out.
std::chrono::milliseconds reader_timeout(const ExtractBudget& budget) { return budget.pdf_time + kPdfReaderGrace; }

/// Processor time of the reader: its wall-clock time rounded up and a second
/// more, so the kernel ends a reader that the time-out somehow missed.
uint64_t reader_cpu_seconds(const ExtractBudget& budget) {
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::seconds>(reader_timeout(budget)).count()) + 1;
}

/// Everything a reader that keeps to its bounds writes: the page texts (one
/// character past max_chars, four bytes each at most) and a header per page.
size_t reader_output_cap(const ExtractBudget& budget) {
  constexpr size_t kFrameBytes = 32;
  const size_t frames = (static_cast<size_t>(std::max(budget.max_pdf_pages, 0)) + 2) * kFrameBytes;
  if (budget.max_chars >= (SIZE_MAX - frames - 8) / 4) return SIZE_MAX;
  return 4 * (budget.max_chars + 1) + frames;
}

std::vector<std::string> reader_arguments(const fs::path& program, const fs::path& path, const ExtractBudget& budget) {
  return {program.string(),
          "--max-chars",
          std::to_string(budget.max_chars),
          "--max-pages",
          std::to_string(std::max(budget.max_pdf_pages, 0)),
          "--time-ms",
          std::to_string(std::max<int64_t>(budget.pdf_time.count(), 0)),
          "--memory-bytes",
          std::to_string(reader_memory_bytes()),
          "--cpu-seconds",
          std::to_string(reader_cpu_seconds(budget)),
          path.string()};
}

std::string status_text(const process::ExitStatus& status) {
  return status.signal ? "signal " + std::to_string(*status.signal)
                       : "exit code " + std::to_string(status.code.value_or(-1));
}

/// The kernel ends a process past its processor time with SIGXCPU, or with
/// SIGKILL at the hard limit.
bool ended_by_cpu_limit(const process::ExitStatus& status) {
  return status.signal && (*status.signal == SIGXCPU || *status.signal == SIGKILL);
}

/// The reader says so itself, or the parser's own allocator gave up on the
/// bound ("Out of memory" and an abort).
bool ended_out_of_memory(const process::Output& run) {
  if (run.status.code == pdf_reader::kExitOutOfMemory) return true;
  return !run.status.success() && run.stderr_bytes.find("Out of memory") != std::string::npos;
}

/// The pages of `frames` (views into `output`) joined by line feeds. The text
/// is made in `output` itself, each page moved down over the headers before
/// it, so a large document is held once rather than twice; a page that is
/// not valid UTF-8 (which poppler does not write) makes a mended copy.
PdfPages pages_read(std::string& output, const pdf_reader::Frames& frames, ExtractStop stop) {
  PdfPages out;
  out.total = frames.pages.value_or(0);
  out.read = static_cast<int>(frames.texts.size());
  out.stop = stop;
  const bool valid = std::all_of(frames.texts.begin(), frames.texts.end(),
                                 [](std::string_view page) { return text::is_valid_utf8(page); });
  if (!valid) {
    for (size_t i = 0; i < frames.texts.size(); ++i) {
      if (i > 0) out.text.push_back('\n');
      out.text += text::to_valid_utf8(frames.texts[i]);
    }
    return out;
  }
  // Every page lies past its header, which is longer than the line feed
  // that takes its place: the text never overtakes what is still to move.
  size_t at = 0;
  for (size_t i = 0; i < frames.texts.size(); ++i) {
    if (i > 0) output[at++] = '\n';
    std::memmove(output.data() + at, frames.texts[i].data(), frames.texts[i].size());
    at += frames.texts[i].size();
  }
  output.resize(at);
  out.text = std::move(output);
  return out;
}

ExtractStop stop_of(pdf_reader::Stop stop) {
  switch (stop) {
    case pdf_reader::Stop::Chars:
      return ExtractStop::Chars;
    case pdf_reader::Stop::Pages:
      return ExtractStop::Pages;
    case pdf_reader::Stop::Time:
      return ExtractStop::Time;
    case pdf_reader::Stop::End:
      break;
  }
  return ExtractStop::End;
}

/// The outcome of one reader run: its pages, a stop at a bound, or the
/// failure it reported. Takes the run's standard output for the text.
Result<PdfPages> outcome_of(process::Output& run) {
  const pdf_reader::Frames frames = pdf_reader::read_frames(run.stdout_bytes);
  if (frames.malformed) return fail("PDF error: the reader wrote what it never writes");
  // A reader that wrote its last frame had finished, whatever reached it after.
  if (frames.stop) return pages_read(run.stdout_bytes, frames, stop_of(*frames.stop));
  if (run.timed_out || (!run.status.success() && ended_by_cpu_limit(run.status))) {
    return pages_read(run.stdout_bytes, frames, ExtractStop::Time);
  }
  if (ended_out_of_memory(run)) return pages_read(run.stdout_bytes, frames, ExtractStop::Memory);
  if (run.status.code == pdf_reader::kExitNotReadable) {
    std::string said = text::trim(text::to_valid_utf8(run.stderr_bytes.substr(0, 512)));
    if (said.starts_with("PDF error: ")) return fail(said);
  }
  return fail("PDF error: the reader ended abnormally (" + status_text(run.status) + ")");
}

// ---- the route ----------------------------------------------------------------

std::string stop_reason(const PdfPages& pages, const ExtractBudget& budget) {
  switch (pages.stop) {
    case ExtractStop::Chars:
      return "the caller keeps " + std::to_string(budget.max_chars) + " characters";
    case ExtractStop::Pages:
      return "the cap of " + std::to_string(budget.max_pdf_pages) + " pages was reached";
    case ExtractStop::Time:
      return "the time budget of " + std::to_string(budget.pdf_time.count()) + " ms was spent";
    case ExtractStop::Memory:
      return "page " + std::to_string(pages.read + 1) + " needed more than " +
             std::to_string(reader_memory_bytes() >> 20) + " MB of memory";
    case ExtractStop::End:
      break;
  }
  return {};
}

/// One line for a reading that ended before the last page: a warning when a
/// bound cut the text, a note when the caller had all it keeps.
void log_stop(const fs::path& path, const PdfPages& pages, const ExtractBudget& budget) {
  if (pages.stop == ExtractStop::End) return;
  std::string line = "PDF text of " + paths::display(path) + " stopped at page " + std::to_string(pages.read) +
                     " of " + std::to_string(pages.total) + ": " + stop_reason(pages, budget);
  if (pages.stop == ExtractStop::Chars) {
    logs::info("knowledge", line);
  } else {
    logs::warn("knowledge", line + "; the text so far is kept");
  }
}

/// The message of a reading that a bound ended before it found any text.
std::string nothing_read(const PdfPages& pages, bool is_zh, const ExtractBudget& budget) {
  std::string cause =
      pages.stop == ExtractStop::Time
          ? i18n::format_with_int(is_zh, "fileExtract.pdfReaderTimedOut", "seconds",
                                  std::chrono::ceil<std::chrono::seconds>(budget.pdf_time).count())
          : i18n::format_with_int(is_zh, "fileExtract.pdfReaderOutOfMemory", "megabytes",
                                  static_cast<int64_t>(reader_memory_bytes() >> 20));
  return i18n::format_with_text(is_zh, "fileExtract.pdftotextFailed", "cause", cause);
}

/// Why pdftotext gave no text when it said nothing itself: a failure must
/// never reach the user as an empty message.
std::string silent_failure(const process::Output& run, bool is_zh, std::chrono::milliseconds timeout) {
  std::string cause;
  if (run.timed_out) {
    cause = i18n::format_with_int(is_zh, "fileExtract.pdftotextTimedOut", "seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  } else {
    cause = i18n::format_with_text(is_zh, "fileExtract.pdftotextExited", "status", status_text(run.status));
  }
  return i18n::format_with_text(is_zh, "fileExtract.pdftotextFailed", "cause", cause);
}

/// Step two: the outside program, whose outcome is final either way.
/// `pages`: what the built-in reader counted, when it got that far.
Result<Extraction> pdftotext_outcome(const fs::path& path, bool is_zh, const ExtractBudget& budget,
                                     const std::optional<PdfPages>& pages) {
  process::RunOptions options;
  options.timeout = pdftotext_timeout(budget);
  options.max_output_bytes = pdftotext_output_cap(budget);
  process::Command command(pdftotext_arguments(path, budget));
  auto confined = confinement::confine_converter(command, {path});
  auto run = confined.ok() ? process::run(command, options) : Result<process::Output>(fail(confined.error()));
  if (!run.ok()) return fail(catalogue(is_zh, "fileExtract.pdfNoTextBuiltin"));
  if (run->timed_out) return fail(silent_failure(*run, is_zh, options.timeout));
  if (!run->status.success()) {
    std::string said = text::trim(text::to_valid_utf8(run->stderr_bytes));
    return fail(said.empty() ? silent_failure(*run, is_zh, options.timeout) : said);
  }
  std::string output = text::to_valid_utf8(run->stdout_bytes);
  if (is_blank_text(output)) return fail(catalogue(is_zh, "fileExtract.pdfNoSearchableText"));
  Extraction out{std::move(output)};
  if (pages && pages->total > budget.max_pdf_pages) {
    out.stopped_early = true;
    out.stop = ExtractStop::Pages;
    out.pages_read = budget.max_pdf_pages;
    out.pages_total = pages->total;
  }
  return out;
}

}  // namespace

fs::path pdf_reader_program() {
  {
    std::lock_guard lock(g_reader_mutex);
    if (g_test_reader) return *g_test_reader;
  }
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return (error ? fs::path() : self.parent_path()) / kPdfReaderName;
}

void set_pdf_reader_for_testing(std::optional<fs::path> program) {
  std::lock_guard lock(g_reader_mutex);
  g_test_reader = std::move(program);
}

void set_pdf_reader_memory_for_testing(std::optional<uint64_t> bytes) { g_test_reader_memory.store(bytes.value_or(0)); }

void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_test_timeout_ms.store(timeout ? timeout->count() : 0);
}

Result<PdfPages> builtin_pdf_text(const fs::path& path, const ExtractBudget& budget) {
  const fs::path program = pdf_reader_program();
  // Checked first: a confined start that cannot exec says less about why.
  if (::access(program.c_str(), X_OK) != 0) {
    const std::string why = oserr::text(errno);
    return fail("IO error: the PDF reader " + paths::display(program) + " cannot be started: " + why);
  }
  process::Command command(reader_arguments(program, path, budget));
  confinement::Limits limits;
  limits.data_bytes = reader_memory_bytes();
  limits.cpu_seconds = reader_cpu_seconds(budget);
  TRY(confinement::confine_converter(command, {path}, limits));
  process::RunOptions options;
  options.timeout = reader_timeout(budget);
  options.max_output_bytes = reader_output_cap(budget);
  auto run = process::run(command, options);
  if (!run.ok()) return fail("IO error: the PDF reader " + paths::display(program) + " cannot be started: " + run.error());
  return outcome_of(*run);
}

Result<Extraction> extract_pdf_text(const fs::path& path, bool is_zh, const ExtractBudget& budget) {
  auto builtin = builtin_pdf_text(path, budget);
  if (!builtin.ok()) {
    logs::warn("knowledge", "built-in PDF parser failed: " + builtin.error());
    return pdftotext_outcome(path, is_zh, budget, std::nullopt);
  }
  const bool bounded = builtin->stop == ExtractStop::Time || builtin->stop == ExtractStop::Memory;
  if (is_blank_text(builtin->text)) {
    if (!bounded) return pdftotext_outcome(path, is_zh, budget, *builtin);
    log_stop(path, *builtin, budget);
    return fail(nothing_read(*builtin, is_zh, budget));
  }
  log_stop(path, *builtin, budget);
  Extraction out{std::move(builtin->text)};
  if (bounded || builtin->stop == ExtractStop::Pages) {
    out.stopped_early = true;
    out.stop = builtin->stop;
    out.pages_read = builtin->read;
    out.pages_total = builtin->total;
  }
  return out;
}

}  // namespace file_extract
