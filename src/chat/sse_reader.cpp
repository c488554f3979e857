// The event-stream line reader of a streamed chat completion.
#include "chat/sse_reader.h"

#include <algorithm>
#include <mutex>

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace chat::stream {

namespace {

std::mutex g_limits_mutex;
std::optional<StreamLimits> g_test_limits;

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDonePayload = "[DONE]";
constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

/// Where a line stops being UTF-8, described as the decoder reports it; none
/// for a valid line.
std::optional<std::string> utf8_problem(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = pos;
    char32_t c = text::decode_at(line, pos);
    if (c != 0xFFFD || line.substr(start, pos - start) == kReplacementBytes) continue;
    return "invalid utf-8 sequence of " + std::to_string(pos - start) + " bytes from index " + std::to_string(start);
  }
  return std::nullopt;
}

/// The payload of a "data:" line, every repeated prefix removed; none for
/// any other line (blank, "event:", comments).
std::optional<std::string_view> data_payload(std::string_view line) {
  if (line.size() <= 4 || !text::starts_with(line, kDataPrefix)) return std::nullopt;
  while (text::starts_with(line, kDataPrefix)) line = text::trim_start_view(line.substr(kDataPrefix.size()));
  return text::trim_view(line);
}

/// The longest start of `piece` of at most `room` bytes that ends on a
/// character boundary (the piece is valid UTF-8).
size_t fitting_prefix(std::string_view piece, size_t room) {
  if (room >= piece.size()) return piece.size();
  size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace

StreamLimits stream_limits() {
  std::lock_guard lock(g_limits_mutex);
  return g_test_limits.value_or(StreamLimits{});
}

void set_stream_limits_for_testing(std::optional<StreamLimits> limits) {
  std::lock_guard lock(g_limits_mutex);
  g_test_limits = limits;
}

Result<SseLineReader::Outcome> SseLineReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  size_t consumed = 0;
  Result<Outcome> outcome = Outcome::NeedMore;
  for (size_t feed_at = buffer_.find('\n', scanned_); feed_at != std::string::npos;
       feed_at = buffer_.find('\n', consumed)) {
    if (feed_at - consumed > limits_.line_bytes) {
      outcome = line_too_long();
      break;
    }
    line_bytes_read_ += feed_at + 1 - consumed;
    outcome = handle_line(std::string_view(buffer_).substr(consumed, feed_at + 1 - consumed));
    consumed = feed_at + 1;
    if (!outcome.ok() || outcome.value() != Outcome::NeedMore) break;
    if (line_bytes_read_ > limits_.stream_bytes) {
      outcome = Outcome::Capped;
      break;
    }
  }
  buffer_.erase(0, consumed);
  scanned_ = buffer_.size();
  // An unfinished line is refused as soon as it is too long: waiting for its
  // end would hold whatever the provider sends.
  if (outcome.ok() && outcome.value() == Outcome::NeedMore && buffer_.size() > limits_.line_bytes) {
    return line_too_long();
  }
  return outcome;
}

Error SseLineReader::line_too_long() const {
  return fail(i18n::format_with_text(is_zh_, "chat.streamLineTooLong", "size", text::bound_text(limits_.line_bytes)));
}

Result<SseLineReader::Outcome> SseLineReader::handle_line(std::string_view raw) {
  if (auto problem = utf8_problem(raw)) {
    return fail(std::string(i18n::lookup(is_zh_, "chat.invalidUtf8")) + ": " + *problem);
  }
  std::string_view line = text::trim_view(raw);
  if (hooks_.cancelled && TRY(hooks_.cancelled())) return Outcome::Cancelled;
  auto payload = data_payload(line);
  if (!payload) return Outcome::NeedMore;
  return handle_payload(*payload);
}

Result<SseLineReader::Outcome> SseLineReader::handle_payload(std::string_view payload) {
  if (payload == kDonePayload) {
    saw_end_marker_ = true;
    return Outcome::Done;
  }
  StreamChunk chunk = TRY(parse_stream_chunk(payload));
  if (chunk.usage) usage_ = chunk.usage;
  if (chunk.finished) saw_end_marker_ = true;
  for (const auto& piece : chunk.pieces) {
    const size_t fits = fitting_prefix(piece, limits_.reply_bytes - std::min(content_.size(), limits_.reply_bytes));
    if (fits < piece.size()) {
      // The reply is as long as it may get: what fits is its end.
      std::string last = piece.substr(0, fits);
      content_ += last;
      if (hooks_.on_piece && !last.empty()) hooks_.on_piece(last);
      reply_full_ = true;
      return Outcome::Capped;
    }
    content_ += piece;
    if (hooks_.on_piece) hooks_.on_piece(piece);
  }
  return Outcome::NeedMore;
}

}  // namespace chat::stream
