// Lines of a server's standard output, each byte looked through once.
#include "mcp/output_lines.h"

namespace mcp {

OutputLines::Take OutputLines::take(size_t max_line, std::string& line) {
  const size_t newline = buffer_.find('\n', scanned_);
  if (newline == std::string::npos) {
    scanned_ = buffer_.size();
    return buffer_.size() > max_line ? Take::TooLong : Take::NeedMore;
  }
  // The index of the line feed is the line's length, so with max_line 4 "abcd\n" passes and
  // "abcde\n" does not.
  if (newline > max_line) return Take::TooLong;
  line.assign(buffer_, 0, newline);
  buffer_.erase(0, newline + 1);
  scanned_ = 0;
  return Take::Line;
}

std::optional<std::string> OutputLines::take_rest() {
  if (buffer_.empty()) return std::nullopt;
  std::string rest = std::move(buffer_);
  // A moved-from string has an unspecified value, and a stale scanned_ would make take() skip
  // bytes appended later.
  clear();
  return rest;
}

void OutputLines::clear() {
  buffer_.clear();
  scanned_ = 0;
}

}  // namespace mcp
