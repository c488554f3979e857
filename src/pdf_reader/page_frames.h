// What the PDF reader program writes on its standard output, and how the
// program that started it reads that back. Each page goes out as soon as it
// is laid out, in a frame that says its length, so whoever kills the reader
// at its budget still has every page it finished:
//
//   pages <n>\n           once, when the document has opened (its page count)
//   page <bytes>\n<text>  each page read, in order; <text> is UTF-8
//   stop <why>\n          last, when the reader stopped by itself: "end",
//                         "chars", "pages" or "time"
//
// The reader parses outside files, so what it writes is read as untrusted:
// a frame cut short is dropped and anything else out of shape ends reading.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pdf_reader {

/// Why the reader stopped by itself before or at the last page.
enum class Stop { End, Chars, Pages, Time };

/// The reader's exit code when a page needed more memory than it may have.
inline constexpr int kExitOutOfMemory = 3;
/// The reader's exit code when the file cannot be read as a PDF; its standard
/// error then holds one line beginning "PDF error: ".
inline constexpr int kExitNotReadable = 1;
/// The reader's exit code for arguments it does not take.
inline constexpr int kExitUsage = 2;

std::string pages_frame(int pages);
std::string page_frame_head(size_t bytes);
std::string stop_frame(Stop stop);

/// What a reader's output held, as views into that output.
struct Frames {
  std::optional<int> pages;
  std::vector<std::string_view> texts;
  std::optional<Stop> stop;
  /// A frame was out of shape (not merely cut short at the end): reading
  /// ended before it.
  bool malformed = false;
};

/// Reads the frames of `output` in order. Stops at a frame cut short (the
/// reader was killed while writing it), which is left out, and at anything
/// out of shape (malformed). Never reads past `output`.
Frames read_frames(std::string_view output);

}  // namespace pdf_reader
