// The line rules of a streamed chat completion's event stream: body bytes in
// any split in, reply pieces and the latest usage out. Only the unfinished
// last line is kept between feeds, so the body is never held whole, and
// line ends are looked for only in bytes not yet scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chat/stream_chunk.h"
#include "platform/result.h"

namespace chat::stream {

/// Longest line of the event stream, in bytes. A line carries one JSON
/// payload of a few tokens, or, from a gateway that does not stream, a whole
/// answer: the longest answers of current models are under a megabyte of
/// text even written as JSON escapes. Every line also becomes one event for
/// the page, which a line of hundreds of megabytes brought down.
inline constexpr size_t kMaxLineBytes = 4u << 20;
/// Most reply text kept from one stream: some four times the longest answer
/// a model writes (a hundred thousand tokens or so, half a megabyte). The
/// history stores the reply and sends it back with every answer of the
/// session, and the page draws it again as it grows, so every megabyte
/// allowed here costs the window.
inline constexpr size_t kMaxReplyBytes = 2u << 20;
/// Most bytes of lines read from one stream, whatever they carry: a provider
/// that sends empty pieces forever is ended too. Written one token to a
/// payload, the longest answers take a few tens of megabytes.
inline constexpr uint64_t kMaxStreamBytes = 256ull << 20;

struct StreamLimits {
  size_t line_bytes = kMaxLineBytes;
  size_t reply_bytes = kMaxReplyBytes;
  uint64_t stream_bytes = kMaxStreamBytes;
};

/// The limits in force: the constants unless a test set others with
/// set_stream_limits_for_testing (nullopt restores them).
StreamLimits stream_limits();
void set_stream_limits_for_testing(std::optional<StreamLimits> limits);

class SseLineReader {
 public:
  /// Capped: the reply text or the lines read reached their limit; the text
  /// so far (cut at a character boundary) is the answer.
  enum class Outcome { NeedMore, Done, Cancelled, Capped };

  struct Hooks {
    /// Asked once per complete line; an error ends the stream with its text.
    std::function<Result<bool>()> cancelled;
    /// Each piece as soon as its line is complete.
    std::function<void(const std::string& piece)> on_piece;
  };

  SseLineReader(bool is_zh, Hooks hooks, StreamLimits limits = stream_limits())
      : is_zh_(is_zh), hooks_(std::move(hooks)), limits_(limits) {}

  /// Handles every line that `bytes` completes: a line is everything up to
  /// and including a line feed, trimmed; "data:" lines (the prefix removed as
  /// often as it repeats) carry payloads, every other line is ignored. Done
  /// at the payload "[DONE]"; Cancelled when the hook says so; Capped once
  /// the reply holds limits.reply_bytes (its last piece cut to fit) or the
  /// lines read pass limits.stream_bytes. Fails for a line of more than
  /// limits.line_bytes bytes before its line feed, complete or not
  /// ("chat.streamLineTooLong"), a line that is not UTF-8 ("chat.invalidUtf8"
  /// text and where), a payload that parse_stream_chunk refuses, or a hook
  /// error. Feed nothing more after anything but NeedMore.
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
  const StreamLimits& limits() const { return limits_; }
  /// After Capped: the reply reached its limit (else the lines read did).
  bool reply_full() const { return reply_full_; }

 private:
  Result<Outcome> handle_line(std::string_view line);
  Result<Outcome> handle_payload(std::string_view payload);
  Error line_too_long() const;

  bool is_zh_;
  Hooks hooks_;
  StreamLimits limits_;
  uint64_t line_bytes_read_ = 0;  // every complete line so far, line feeds included
  bool reply_full_ = false;
  std::string buffer_;
  size_t scanned_ = 0;  // leading bytes of buffer_ known to hold no line feed
  std::string content_;
  std::optional<TokenUsage> usage_;
  bool saw_end_marker_ = false;
};

}  // namespace chat::stream
