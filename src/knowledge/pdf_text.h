// The PDF route of text extraction: the built-in extractor (the program's
// own PDF reader, veltrin-pdf-reader, run confined) first, the outside
// program "pdftotext" when that fails or finds only blank text. No PDF is
// ever parsed inside the program: a crafted page can keep a parser busy for
// minutes and take all memory, and only a child of its own can be stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "knowledge/extract_budget.h"
#include "platform/result.h"

namespace file_extract {

/// Address space the PDF reader may take. A book's pages lay out in far
/// less; one crafted page whose layout would take gigabytes stops here.
inline constexpr uint64_t kPdfReaderMemoryBytes = 1ULL << 30;

/// How long past the budget's time a reader still busy with a page is
/// killed. Between pages it stops by itself at the budget.
inline constexpr std::chrono::milliseconds kPdfReaderGrace{1000};

/// The reader program's file name, found beside the running executable.
inline constexpr const char* kPdfReaderName = "veltrin-pdf-reader";

/// What the built-in extractor read of one PDF.
struct PdfPages {
  std::string text;  // the pages read, joined by line feeds
  int read = 0;
  int total = 0;
  ExtractStop stop = ExtractStop::End;
};

/// The plain text of the PDF at `path` as the reader program reads it, page
/// after page until the last one or the first bound of `budget`: more than
/// max_chars characters read (Chars, only while pages remain; the last page
/// read is cut to one character past max_chars), max_pdf_pages pages read
/// (Pages), pdf_time spent before a page other than the first, or
/// kPdfReaderGrace after that while a page is still being laid out, or its
/// processor time spent (Time), or kPdfReaderMemoryBytes of address space
/// taken (Memory). The pages finished before a Time or Memory stop are kept,
/// and may be none. Fails with "PDF error: ..." when the file cannot be
/// opened, parsed or decrypted, a page cannot be read or the reader ends
/// any other way, and with "IO error: ..." when the reader cannot be
/// started (a broken installation).
Result<PdfPages> builtin_pdf_text(const std::filesystem::path& path, const ExtractBudget& budget = {});

/// The PDF's text, or a message in the language of `is_zh`:
/// - the built-in text when it is not blank (pdftotext does not run); when
///   the page cap, the time budget or the memory bound ended it, it is
///   flagged with where it stopped and one WARN entry "PDF text of <path>
///   stopped at page <n> of <total>: ..." goes to the area "knowledge" (an
///   INFO entry when max_chars ended it);
/// - "fileExtract.pdftotextFailed" with "fileExtract.pdfReaderTimedOut" or
///   "fileExtract.pdfReaderOutOfMemory" when the time budget or the memory
///   bound ended a built-in reading that found no text yet: pdftotext would
///   lay out the same pages again;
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

/// The reader program: kPdfReaderName beside the running executable, or the
/// one a test set.
std::filesystem::path pdf_reader_program();

/// Replaces the reader program for tests; nullopt restores the one beside
/// the executable.
void set_pdf_reader_for_testing(std::optional<std::filesystem::path> program);

/// Replaces kPdfReaderMemoryBytes for tests; nullopt restores it.
void set_pdf_reader_memory_for_testing(std::optional<uint64_t> bytes);

/// Replaces pdftotext's time-out for tests; nullopt restores kConverterTimeout.
void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace file_extract
