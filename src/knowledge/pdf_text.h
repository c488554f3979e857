// The PDF route of text extraction: the built-in extractor (poppler) first,
// the outside program "pdftotext" when that fails or finds only blank text.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace file_extract {

/// The whole plain text of the PDF at `path` as the built-in extractor reads
/// it, pages joined by line feeds. Fails with "PDF error: ..." when the file
/// cannot be opened, parsed or decrypted.
Result<std::string> builtin_pdf_text(const std::filesystem::path& path);

/// The PDF's text, or a message in the language of `is_zh`:
/// - the built-in text when it is not blank (pdftotext does not run);
/// - else pdftotext's standard output when it is not blank;
/// - "fileExtract.pdfNoSearchableText" when pdftotext succeeded with blank
///   output, pdftotext's trimmed standard error when it failed and said why,
///   "fileExtract.pdftotextFailed" with the cause (its exit status or signal,
///   or its time-out, kConverterTimeout) when it failed silently or took too
///   long, "fileExtract.pdfNoTextBuiltin" when it cannot be started.
/// A built-in failure leaves one WARN entry "built-in PDF parser failed: ..."
/// in the area "knowledge"; nothing else is logged.
Result<std::string> extract_pdf_text(const std::filesystem::path& path, bool is_zh);

/// Replaces pdftotext's time-out for tests; nullopt restores kConverterTimeout.
void set_pdftotext_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);

}  // namespace file_extract
