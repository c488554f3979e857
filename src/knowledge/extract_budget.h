// How much of a file one extraction may read, and what it read. The size of
// a file says little about the work of reading it: a PDF of a few hundred
// kilobytes can hold thousands of pages that all draw one content stream,
// each page as costly as the last. So a caller says how many characters it
// keeps, and a PDF is read only up to a page cap and a time budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace file_extract {

/// No limit on the characters of the text.
inline constexpr size_t kAllText = std::numeric_limits<size_t>::max();

/// Most pages of one PDF read. Long manuals run to a few thousand pages;
/// past this a file is more likely made to be expensive than to be read.
inline constexpr int kMaxPdfPages = 5000;

/// Time the PDF reader may spend on one file when its caller sets no budget
/// of its own (the document import). A book of 2,000 ordinary pages takes
/// well under this; a single page that is costly on its own is stopped
/// with its reader (pdf_text.h).
inline constexpr std::chrono::milliseconds kPdfTimeBudget{60'000};

struct ExtractBudget {
  /// Characters the caller keeps; a route may stop once its text holds more.
  size_t max_chars = kAllText;
  /// PDF pages read at most (also handed to the pdftotext fallback).
  int max_pdf_pages = kMaxPdfPages;
  /// Time spent reading PDF pages at most; the pdftotext fallback gets as
  /// much again.
  std::chrono::milliseconds pdf_time = kPdfTimeBudget;
};

/// Where a reading ended: at the file's end, or at a bound of its budget
/// (the reader's memory bound among them).
enum class ExtractStop { End, Chars, Pages, Time, Memory };

/// A route's text and whether a page cap, time budget or memory bound ended
/// it before the file's end. A stop at `max_chars` is not flagged: the text
/// is then longer than the caller keeps, which the caller sees by itself.
struct Extraction {
  std::string text;
  bool stopped_early = false;
  /// With stopped_early: the bound that ended it, and the pages read of the
  /// document's pages.
  ExtractStop stop = ExtractStop::End;
  int pages_read = 0;
  int pages_total = 0;
};

}  // namespace file_extract
