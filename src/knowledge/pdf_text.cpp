// PDF text through poppler, with pdftotext as the fallback.
#include "knowledge/pdf_text.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "i18n/catalogue.h"
#include "knowledge/extract_shared.h"
#include "logs/log.h"
#include "platform/converter_confinement.h"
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

std::chrono::milliseconds pdftotext_timeout() {
  const int64_t shortened = g_test_timeout_ms.load();
  return shortened > 0 ? std::chrono::milliseconds(shortened) : kConverterTimeout;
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
Result<std::string> pdftotext_outcome(const std::filesystem::path& path, bool is_zh) {
  process::RunOptions options;
  options.timeout = pdftotext_timeout();
  process::Command command({"pdftotext", path.string(), "-"});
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
  return output;
}

}  // namespace

Result<std::string> builtin_pdf_text(const std::filesystem::path& path) {
  silence_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
  if (!document) return fail("PDF error: the file could not be opened or parsed as a PDF document");
  if (document->is_locked()) return fail("PDF error: the document is encrypted");
  std::string out;
  const int pages = document->pages();
  for (int i = 0; i < pages; ++i) {
    std::unique_ptr<poppler::page> page(document->create_page(i));
    if (!page) return fail("PDF error: page " + std::to_string(i + 1) + " could not be read");
    if (i > 0) out.push_back('\n');
    out += page_text(*page);
  }
  return text::to_valid_utf8(out);
}

void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_test_timeout_ms.store(timeout ? timeout->count() : 0);
}

Result<std::string> extract_pdf_text(const std::filesystem::path& path, bool is_zh) {
  auto builtin = builtin_pdf_text(path);
  if (!builtin.ok()) {
    logs::warn("knowledge", "built-in PDF parser failed: " + builtin.error());
  } else if (!is_blank_text(*builtin)) {
    return builtin;
  }
  return pdftotext_outcome(path, is_zh);
}

}  // namespace file_extract
