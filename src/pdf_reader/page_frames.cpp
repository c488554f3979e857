// The PDF reader's output frames.
#include "pdf_reader/page_frames.h"

#include <charconv>

namespace pdf_reader {

namespace {

constexpr std::string_view kPages = "pages ";
constexpr std::string_view kPage = "page ";
constexpr std::string_view kStop = "stop ";

/// Longest header line a well-formed frame has ("page " and 20 digits).
constexpr size_t kMaxHeader = 32;

constexpr std::pair<Stop, std::string_view> kStopNames[] = {
    {Stop::End, "end"}, {Stop::Chars, "chars"}, {Stop::Pages, "pages"}, {Stop::Time, "time"}};

template <class Number>
std::optional<Number> whole_number(std::string_view digits) {
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') return std::nullopt;
  Number value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<Stop> stop_named(std::string_view name) {
  for (const auto& [stop, text] : kStopNames) {
    if (text == name) return stop;
  }
  return std::nullopt;
}

}  // namespace

std::string pages_frame(int pages) { return std::string(kPages) + std::to_string(pages) + "\n"; }

std::string page_frame_head(size_t bytes) { return std::string(kPage) + std::to_string(bytes) + "\n"; }

std::string stop_frame(Stop stop) {
  for (const auto& [kind, text] : kStopNames) {
    if (kind == stop) return std::string(kStop) + std::string(text) + "\n";
  }
  return {};
}

Frames read_frames(std::string_view output) {
  Frames frames;
  size_t at = 0;
  while (at < output.size() && !frames.stop) {
    const size_t newline = output.find('\n', at);
    if (newline == std::string_view::npos) {
      // A header cut short is the end of what the reader managed to write;
      // one that has run on longer than any header is not a header.
      frames.malformed = output.size() - at > kMaxHeader;
      break;
    }
    const std::string_view line = output.substr(at, newline - at);
    at = newline + 1;
    if (line.size() > kMaxHeader) {
      frames.malformed = true;
      break;
    }
    if (line.starts_with(kPage)) {
      auto bytes = whole_number<size_t>(line.substr(kPage.size()));
      // A page before the count, or past it, is not the reader's doing.
      if (!bytes || !frames.pages || frames.texts.size() >= static_cast<size_t>(*frames.pages)) {
        frames.malformed = true;
        break;
      }
      if (output.size() - at < *bytes) break;  // cut short by a kill
      frames.texts.push_back(output.substr(at, *bytes));
      at += *bytes;
    } else if (line.starts_with(kPages) && !frames.pages) {
      auto pages = whole_number<int>(line.substr(kPages.size()));
      if (!pages) {
        frames.malformed = true;
        break;
      }
      frames.pages = *pages;
    } else if (line.starts_with(kStop)) {
      frames.stop = stop_named(line.substr(kStop.size()));
      if (!frames.stop) {
        frames.malformed = true;
        break;
      }
    } else {
      frames.malformed = true;
      break;
    }
  }
  // Nothing may follow the last frame.
  if (frames.stop && at != output.size()) frames.malformed = true;
  return frames;
}

}  // namespace pdf_reader
