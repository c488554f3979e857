// Reading one payload of the event stream: choices into pieces, usage into
// counts. Type errors name the shape that was expected, as the JSON reader's
// own errors do, so a provider's malformed chunk is recognisable in the log.
#include "chat/stream_chunk.h"

#include <array>
#include <charconv>
#include <limits>

#include "logs/log.h"
#include "platform/text.h"

namespace chat::stream {

namespace {

using KeyList = std::array<std::string_view, 4>;

constexpr KeyList kPromptKeys{"prompt_tokens", "promptTokens", "input_tokens", "inputTokens"};
constexpr KeyList kCompletionKeys{"completion_tokens", "completionTokens", "output_tokens", "outputTokens"};
constexpr KeyList kTotalKeys{"total_tokens", "totalTokens", "total_usage", "totalUsage"};

/// A decimal integer text with an optional sign; nothing else, no overflow.
std::optional<int64_t> parse_decimal(std::string_view digits) {
  bool plus = !digits.empty() && digits.front() == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && (digits.front() < '0' || digits.front() > '9'))) return std::nullopt;
  int64_t value = 0;
  auto end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<int64_t> count_value(const json& value) {
  if (value.is_number_integer()) return jsonx::as_int64(value);
  if (value.is_string()) return parse_decimal(text::trim_view(value.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<int64_t> first_count(const json& usage, const KeyList& keys) {
  if (!usage.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto found = usage.find(key);
    if (found == usage.end()) continue;
    if (auto count = count_value(*found)) return count;
  }
  return std::nullopt;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

/// How the JSON reader names a value it did not expect.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case json::value_t::string:
      return "string " + jsonx::dump(value);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

Error invalid_type(const json& value, std::string_view expected) {
  return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error invalid_length(size_t length, std::string_view expected) {
  return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected) + " with 1 element");
}

/// The one field of a struct that may also come as a one-element array.
/// Null when the field is absent.
Result<const json*> single_field(const json& value, std::string_view key, std::string_view type_name) {
  static const json kAbsent = nullptr;
  if (value.is_object()) {
    auto found = value.find(key);
    return found == value.end() ? &kAbsent : &*found;
  }
  if (!value.is_array()) return invalid_type(value, type_name);
  if (value.size() != 1) return invalid_length(value.size(), type_name);
  return &value.front();
}

/// The content of one choice's delta; none when either is missing or null.
Result<std::optional<std::string>> choice_content(const json& choice) {
  const json* delta = TRY(single_field(choice, "delta", "struct ChatChoice"));
  if (delta->is_null()) return std::optional<std::string>{};
  const json* content = TRY(single_field(*delta, "content", "struct ChatChoiceDelta"));
  if (content->is_null()) return std::optional<std::string>{};
  if (!content->is_string()) return invalid_type(*content, "a string");
  return std::optional<std::string>(content->get<std::string>());
}

/// Whether a choice object names the reason its answer ended. Only read, never
/// refused: providers write it as null on every piece but the last.
bool names_finish_reason(const json& choice) {
  if (!choice.is_object()) return false;
  auto found = choice.find("finish_reason");
  return found != choice.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

}  // namespace

std::optional<TokenUsage> read_usage(const json& usage, std::string* missing) {
  auto prompt = first_count(usage, kPromptKeys);
  if (!prompt) {
    if (missing != nullptr) *missing = "missing prompt/input token count";
    return std::nullopt;
  }
  auto completion = first_count(usage, kCompletionKeys);
  if (!completion) {
    if (missing != nullptr) *missing = "missing completion/output token count";
    return std::nullopt;
  }
  auto total = first_count(usage, kTotalKeys);
  return TokenUsage{*prompt, *completion, total ? *total : saturating_add(*prompt, *completion)};
}

Result<StreamChunk> parse_stream_chunk(std::string_view payload) {
  json value = TRY(jsonx::parse(payload));
  StreamChunk chunk;
  if (!value.is_object()) return chunk;
  if (auto choices = value.find("choices"); choices != value.end() && !choices->is_null()) {
    if (!choices->is_array()) return invalid_type(*choices, "a sequence");
    for (const auto& choice : *choices) {
      auto content = TRY(choice_content(choice));
      if (content) chunk.pieces.push_back(std::move(*content));
      if (names_finish_reason(choice)) chunk.finished = true;
    }
  }
  if (auto usage = value.find("usage"); usage != value.end() && !usage->is_null()) {
    std::string missing;
    chunk.usage = read_usage(*usage, &missing);
    if (!chunk.usage) logs::warn("chat", "stream: ignored unsupported usage payload: " + missing);
  }
  return chunk;
}

}  // namespace chat::stream
