// PDF text through poppler, with pdftotext as the fallback.
#include "knowledge/pdf_text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "i18n/catalogue.h"
#include "knowledge/extract_shared.h"
#include "logs/log.h"
#include "platform/clock.h"
#include "platform/converter_confinement.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"

namespace file_extract {

namespace {

/// Poppler prints its parse complaints to standard error by itself; the
/// route reports failures through its own log entry instead.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

std::string page_text(const poppler::page& page) {
  poppler::byte_array utf8 = page.text().to_utf8();
  return std::string(utf8.begin(), utf8.end());
}

std::string catalogue(bool is_zh, std::string_view key) { return std::string(i18n::lookup(is_zh, key)); }

/// Milliseconds of a shortened pdftotext time-out; 0 keeps kConverterTimeout.
std::atomic<int64_t> g_test_timeout_ms{0};

std::chrono::milliseconds pdftotext_timeout(const ExtractBudget& budget) {
  const int64_t shortened = g_test_timeout_ms.load();
  return std::min(shortened > 0 ? std::chrono::milliseconds(shortened) : kConverterTimeout, budget.pdf_time);
}

/// The fallback reads no more pages than the built-in reader may.
std::vector<std::string> pdftotext_arguments(const std::filesystem::path& path, const ExtractBudget& budget) {
  return {"pdftotext", "-l", std::to_string(std::max(budget.max_pdf_pages, 1)), path.string(), "-"};
}

/// Standard output kept from pdftotext: enough bytes for one character more
/// than the caller keeps, whatever their UTF-8 length.
size_t pdftotext_output_cap(const ExtractBudget& budget) {
  if (budget.max_chars >= (SIZE_MAX - 8) / 4) return SIZE_MAX;
  return 4 * (budget.max_chars + 1);
}

std::string stop_reason(PdfPages::Stop stop, const ExtractBudget& budget) {
  if (stop == PdfPages::Stop::Chars) return "the caller keeps " + std::to_string(budget.max_chars) + " characters";
  if (stop == PdfPages::Stop::Pages) return "the cap of " + std::to_string(budget.max_pdf_pages) + " pages was reached";
  return "the time budget of " + std::to_string(budget.pdf_time.count()) + " ms was spent";
}

/// One line for a reading that ended before the last page: a warning when a
/// bound cut the text, a note when the caller had all it keeps.
void log_stop(const std::filesystem::path& path, const PdfPages& pages, const ExtractBudget& budget) {
  if (pages.stop == PdfPages::Stop::End) return;
  std::string line = "PDF text of " + paths::display(path) + " stopped at page " + std::to_string(pages.read) +
                     " of " + std::to_string(pages.total) + ": " + stop_reason(pages.stop, budget);
  if (pages.stop == PdfPages::Stop::Chars) {
    logs::info("knowledge", line);
  } else {
    logs::warn("knowledge", line + "; the text so far is kept");
  }
}

/// Why pdftotext gave no text when it said nothing itself: a failure must
/// never reach the user as an empty message.
std::string silent_failure(const process::Output& run, bool is_zh, std::chrono::milliseconds timeout) {
  std::string cause;
  if (run.timed_out) {
    cause = i18n::format_with_int(is_zh, "fileExtract.pdftotextTimedOut", "seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  } else {
    std::string status = run.status.signal ? "signal " + std::to_string(*run.status.signal)
                                           : "exit code " + std::to_string(run.status.code.value_or(-1));
    cause = i18n::format_with_text(is_zh, "fileExtract.pdftotextExited", "status", status);
  }
  return i18n::format_with_text(is_zh, "fileExtract.pdftotextFailed", "cause", cause);
}

/// Step two: the outside program, whose outcome is final either way.
/// `pages_beyond_cap`: the built-in reader counted more pages than it may read.
Result<Extraction> pdftotext_outcome(const std::filesystem::path& path, bool is_zh, const ExtractBudget& budget,
                                     bool pages_beyond_cap) {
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
  return Extraction{std::move(output), pages_beyond_cap};
}

}  // namespace

Result<PdfPages> builtin_pdf_text(const std::filesystem::path& path, const ExtractBudget& budget) {
  silence_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return fail("PDF error: the file could not be opened or parsed as a PDF document");
  if (document->is_locked()) return fail("PDF error: the document is encrypted");
  PdfPages out;
  out.total = document->pages();
  const util::Stopwatch watch;
  size_t chars = 0;
  // The bounds are looked at between pages: the library offers no way into
  // a page once it has started on it.
  for (int i = 0; i < out.total; ++i) {
    if (i > 0 && chars > budget.max_chars) {
      out.stop = PdfPages::Stop::Chars;
      break;
    }
    if (i >= budget.max_pdf_pages) {
      out.stop = PdfPages::Stop::Pages;
      break;
    }
    if (i > 0 && watch.elapsed_ms() >= budget.pdf_time.count()) {
      out.stop = PdfPages::Stop::Time;
      break;
    }
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return fail("PDF error: page " + std::to_string(i + 1) + " could not be read");
    std::string text = text::to_valid_utf8(page_text(*page));
    if (i > 0) out.text.push_back('\n');
    out.text += text;
    chars += text::char_count(text) + (i > 0 ? 1 : 0);
    out.read = i + 1;
  }
  return out;
}

void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_test_timeout_ms.store(timeout ? timeout->count() : 0);
}

Result<Extraction> extract_pdf_text(const std::filesystem::path& path, bool is_zh, const ExtractBudget& budget) {
  auto builtin = builtin_pdf_text(path, budget);
  if (!builtin.ok()) {
    logs::warn("knowledge", "built-in PDF parser failed: " + builtin.error());
    return pdftotext_outcome(path, is_zh, budget, false);
  }
  const bool pages_beyond_cap = builtin->total > budget.max_pdf_pages;
  if (is_blank_text(builtin->text)) return pdftotext_outcome(path, is_zh, budget, pages_beyond_cap);
  log_stop(path, *builtin, budget);
  const bool stopped_early = builtin->stop == PdfPages::Stop::Pages || builtin->stop == PdfPages::Stop::Time;
  return Extraction{std::move(builtin->text), stopped_early};
}

}  // namespace file_extract
