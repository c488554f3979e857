// The PDF route of text extraction: the built-in extractor (poppler) first,
// the outside program "pdftotext" when that fails or finds only blank text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "knowledge/extract_budget.h"
#include "platform/result.h"

namespace file_extract {

/// What the built-in extractor read of one PDF.
struct PdfPages {
  enum class Stop { End, Chars, Pages, Time };
  std::string text;  // the pages read, joined by line feeds
  int read = 0;
  int total = 0;
  Stop stop = Stop::End;
};

/// The plain text of the PDF at `path` as the built-in extractor reads it,
/// page after page until the last one or the first bound of `budget`: more
/// than max_chars characters read (Chars, only while pages remain),
/// max_pdf_pages pages read (Pages), or pdf_time spent before a page other
/// than the first (Time). Fails with "PDF error: ..." when the file cannot
/// be opened, parsed or decrypted, or a page cannot be read.
Result<PdfPages> builtin_pdf_text(const std::filesystem::path& path, const ExtractBudget& budget = {});

/// The PDF's text, or a message in the language of `is_zh`:
/// - the built-in text when it is not blank (pdftotext does not run); when
///   the page cap or the time budget ended it, it is flagged stopped_early
///   and one WARN entry "PDF text of <path> stopped at page <n> of <total>:
///   ..." goes to the area "knowledge" (an INFO entry when max_chars ended
///   it);
/// - else pdftotext's standard output when it is not blank (its first
///   max_pdf_pages pages, at most four bytes per character of max_chars and
///   a few more; flagged when the built-in reader counted more pages);
/// - "fileExtract.pdfNoSearchableText" when pdftotext succeeded with blank
///   output, pdftotext's trimmed standard error when it failed and said why,
///   "fileExtract.pdftotextFailed" with the cause (its exit status or signal,
///   or its time-out) when it failed silently or took too long, "fileExtract.pdfNoTextBuiltin" when it cannot be started.
/// A built-in failure leaves one WARN entry "built-in PDF parser failed: ..."
/// in the area "knowledge". pdftotext's time-out is the smaller of
/// kConverterTimeout and the budget's pdf_time.
Result<Extraction> extract_pdf_text(const std::filesystem::path& path, bool is_zh, const ExtractBudget& budget = {});

/// Replaces pdftotext's time-out for tests; nullopt restores kConverterTimeout.
void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace file_extract
