// A server's standard output cut into lines as it is read. A line end is
// looked for only in bytes not looked through before: searching the whole
// unfinished line after every read made one long answer cost its length
// squared (a 200 MB line took minutes of CPU).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

class OutputLines {
 public:
  enum class Take { Line, NeedMore, TooLong };

  /// Adds bytes read from the server.
  void append(std::string_view bytes) { buffer_.append(bytes); }

  /// Line: `line` holds the next complete line without its line feed.
  /// NeedMore: no line is complete yet. TooLong: the next line holds more
  /// than `max_line` bytes before its line feed, or its unfinished start
  /// already does (nothing is taken; stop reading).
  Take take(size_t max_line, std::string& line);

  /// The unfinished last line, for output that ended without a line feed;
  /// nullopt when nothing is left.
  std::optional<std::string> take_rest();

  void clear();

 private:
  std::string buffer_;  // bytes read but not yet taken as lines
  size_t scanned_ = 0;  // leading bytes of buffer_ known to hold no line feed
};

}  // namespace mcp
