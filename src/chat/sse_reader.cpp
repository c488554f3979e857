// The event-stream line reader of a streamed chat completion.
#include "chat/sse_reader.h"

#include "i18n/catalogue.h"
#include "platform/text.h"

namespace chat::stream {

namespace {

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

}  // namespace

Result<SseLineReader::Outcome> SseLineReader::feed(std::string_view bytes) {
  buffer_.append(bytes);
  size_t consumed = 0;
  Result<Outcome> outcome = Outcome::NeedMore;
  for (size_t feed_at = buffer_.find('\n', scanned_); feed_at != std::string::npos;
       feed_at = buffer_.find('\n', consumed)) {
    outcome = handle_line(std::string_view(buffer_).substr(consumed, feed_at + 1 - consumed));
    consumed = feed_at + 1;
    if (!outcome.ok() || outcome.value() != Outcome::NeedMore) break;
  }
  buffer_.erase(0, consumed);
  scanned_ = buffer_.size();
  return outcome;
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
    content_ += piece;
    if (hooks_.on_piece) hooks_.on_piece(piece);
  }
  return Outcome::NeedMore;
}

}  // namespace chat::stream
