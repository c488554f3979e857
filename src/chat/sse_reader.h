// The line rules of a streamed chat completion's event stream: body bytes in
// any split in, reply pieces and the latest usage out. Only the unfinished
// last line is kept between feeds, so the body is never held whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/stream_chunk.h"
#include "platform/result.h"

namespace chat::stream {

class SseLineReader {
 public:
  enum class Outcome { NeedMore, Done, Cancelled };

  struct Hooks {
    /// Asked once per complete line; an error ends the stream with its text.
    std::function<Result<bool>()> cancelled;
    /// Each piece as soon as its line is complete.
    std::function<void(const std::string& piece)> on_piece;
  };

  SseLineReader(bool is_zh, Hooks hooks) : is_zh_(is_zh), hooks_(std::move(hooks)) {}

  /// Handles every line that `bytes` completes: a line is everything up to
  /// and including a line feed, trimmed; "data:" lines (the prefix removed as
  /// often as it repeats) carry payloads, every other line is ignored. Done
  /// at the payload "[DONE]"; Cancelled when the hook says so. Fails for a
  /// line that is not UTF-8 ("chat.invalidUtf8" text and where), a payload
  /// that parse_stream_chunk refuses, or a hook error. Feed nothing more after
  /// anything but NeedMore.
  Result<Outcome> feed(std::string_view bytes);

  const std::string& content() const { return content_; }
  std::string take_content() { return std::move(content_); }
  /// The usage of the latest payload that carried a readable one.
  const std::optional<TokenUsage>& usage() const { return usage_; }
  /// Bytes of the unfinished line held back.
  size_t buffered() const { return buffer_.size(); }
  /// Whether the provider said its answer was whole: the "[DONE]" payload, or
  /// a choice that named its finish reason. A body that ends before either
  /// may have been cut off on the way.
  bool saw_end_marker() const { return saw_end_marker_; }

 private:
  Result<Outcome> handle_line(std::string_view line);
  Result<Outcome> handle_payload(std::string_view payload);

  bool is_zh_;
  Hooks hooks_;
  std::string buffer_;
  size_t scanned_ = 0;  // leading bytes of buffer_ known to hold no line feed
  std::string content_;
  std::optional<TokenUsage> usage_;
  bool saw_end_marker_ = false;
};

}  // namespace chat::stream
