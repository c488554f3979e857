// The event-stream line rules as a table of byte streams, each fed whole and
// in every split size down to single bytes (so lines, "data:" prefixes and
// multi-byte characters are cut at every possible point).
#include <gtest/gtest.h>

#include <limits>

#include "chat/sse_reader.h"
#include "chat/stream_chunk.h"
#include "platform/text.h"

namespace {

using chat::TokenUsage;
using chat::stream::SseLineReader;
using Outcome = SseLineReader::Outcome;

// Checks the event-stream line reader, and the chunk and usage parsing below it, with tables of
// inputs and expected results. The piece function wraps a text as the JSON of one chunk, escaping
// it through the JSON writer, and the tables join such chunks with "data: " and line feeds into
// streams. The feed function cuts a stream into equal slices, hands them to a fresh reader and
// collects in a Fed what came out. The split tests repeat this for every slice size from one byte
// to the whole stream and expect the same result each time. The usage and chunk tests call their
// parsers directly.
std::string piece(std::string_view content) {
  return R"({"choices":[{"delta":{"content":)" + jsonx::dump(json(content)) + "}}]}";
}

// What one run produced. The pieces come from the callback as they are delivered, while content
// and usage are asked of the reader afterwards, so the two views of the text can be checked
// against each other.
struct Fed {
  std::vector<std::string> pieces;
  std::string content;
  std::optional<TokenUsage> usage;
  Outcome outcome = Outcome::NeedMore;
  std::optional<std::string> error;
};

/// Feeds `stream` in pieces of `size` bytes until the reader stops.
Fed feed(std::string_view stream, size_t size, bool cancel_at_second_line = false,
         chat::stream::StreamLimits limits = {}) {
  Fed fed;
  int lines = 0;
  // The first callback answers whether to cancel, the second receives the pieces. The counter
  // moves only when cancel_at_second_line is set, since && skips the rest otherwise; it then
  // counts the calls of the callback, and the second call cancels.
  SseLineReader reader(false, {[&]() -> Result<bool> { return cancel_at_second_line && ++lines == 2; },
                               [&](const std::string& p) { fed.pieces.push_back(p); }},
                       limits);
  for (size_t at = 0; at < stream.size(); at += size) {
    // substr shortens the last slice to what is left, so the size need not divide the length of
    // the stream.
    auto outcome = reader.feed(stream.substr(at, size));
    if (!outcome.ok()) {
      // The outcome is still NeedMore at this point, because the loop ends on anything else; a
      // failed run is told by its error alone.
      fed.error = outcome.error();
      break;
    }
    fed.outcome = outcome.value();
    // Later slices are not fed after a stop. When the stop falls inside a slice, as when the whole
    // stream is fed at once, the reader itself has to ignore the remaining bytes.
    if (fed.outcome != Outcome::NeedMore) break;
  }
  // Read after a failure as well, so a case can expect the text that was handled before the bad
  // line.
  fed.content = reader.content();
  fed.usage = reader.usage();
  return fed;
}

// One stream with its expected result. The outcome is compared only where error_part is empty;
// pieces and usage are compared in failing cases too.
struct Case {
  const char* name;
  std::string stream;
  std::vector<std::string> pieces;
  std::optional<TokenUsage> usage;
  Outcome outcome;
  std::string error_part;  // non-empty: the feed fails with a text containing it
};

std::vector<Case> cases() {
  // Without a total the sum stands in, so this chunk is expected as 3, 5 and 8.
  const std::string usage_only = R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})";
  // In the last case \xC3 opens a two-byte character that "(" cannot continue, which makes one
  // invalid byte at index 2. The index counts from the start of that line, not of the stream,
  // since a whole line precedes it. The line has no "data:" prefix and would be ignored if it were
  // readable, so the encoding is checked on such lines too.
  return {
      {"pieces then DONE", "data: " + piece("He") + "\n\ndata: " + piece("llo") + "\n\ndata: [DONE]\n\n",
       {"He", "llo"}, std::nullopt, Outcome::Done, ""},
      {"CRLF line endings", "data: " + piece("a") + "\r\n\r\ndata: [DONE]\r\n", {"a"}, std::nullopt, Outcome::Done,
       ""},
      {"comments and event lines are ignored",
       ": keep-alive\nevent: message\nid: 7\ndata: " + piece("x") + "\n\n", {"x"}, std::nullopt, Outcome::NeedMore,
       ""},
      {"repeated data prefixes", "data: data: " + piece("p") + "\ndata:data:" + piece("q") + "\n", {"p", "q"},
       std::nullopt, Outcome::NeedMore, ""},
      {"blanks around the line", "   data:   " + piece("t") + "   \n", {"t"}, std::nullopt, Outcome::NeedMore, ""},
      {"multi-byte characters survive every split", "data: " + piece("你好🙂") + "\n", {"你好🙂"}, std::nullopt,
       Outcome::NeedMore, ""},
      {"empty pieces are kept", "data: " + piece("") + "\n", {""}, std::nullopt, Outcome::NeedMore, ""},
      {"role-only delta gives nothing",
       "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\ndata: {\"choices\":[{}]}\n", {}, std::nullopt,
       Outcome::NeedMore, ""},
      {"usage-only chunk with empty choices", "data: " + piece("a") + "\ndata: " + usage_only + "\ndata: [DONE]\n",
       {"a"}, TokenUsage{3, 5, 8}, Outcome::Done, ""},
      {"a later usage replaces an earlier one",
       "data: " + usage_only + "\ndata: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6,\"total_tokens\":1}}\n",
       {}, TokenUsage{4, 6, 1}, Outcome::NeedMore, ""},
      {"an unreadable usage keeps the earlier one",
       "data: " + usage_only + "\ndata: {\"usage\":{\"completion_tokens\":6}}\n", {}, TokenUsage{3, 5, 8},
       Outcome::NeedMore, ""},
      {"no DONE: the last line without a line feed is dropped", "data: " + piece("a") + "\ndata: " + piece("b"),
       {"a"}, std::nullopt, Outcome::NeedMore, ""},
      {"nothing after DONE is read", "data: [DONE]\ndata: " + piece("late") + "\n", {}, std::nullopt, Outcome::Done,
       ""},
      {"one-element arrays in place of objects", "data: {\"choices\":[[{\"content\":\"o\"}],{\"delta\":[\"a\"]}]}\n",
       {"o", "a"}, std::nullopt, Outcome::NeedMore, ""},
      {"a payload that is not an object has nothing", "data: 42\ndata: \"text\"\n", {}, std::nullopt,
       Outcome::NeedMore, ""},
      {"bare data line is an empty payload", "data: " + piece("a") + "\ndata:\n", {"a"}, std::nullopt,
       Outcome::NeedMore, "parse error"},
      {"malformed JSON", "data: {\"choices\":[\n", {}, std::nullopt, Outcome::NeedMore, "parse error"},
      {"choices that are not a list", "data: {\"choices\":{}}\n", {}, std::nullopt, Outcome::NeedMore,
       "invalid type: map, expected a sequence"},
      {"a choice of the wrong type", "data: {\"choices\":[\"x\"]}\n", {}, std::nullopt, Outcome::NeedMore,
       "expected struct ChatChoice"},
      {"a choice array of two", "data: {\"choices\":[[1,2]]}\n", {}, std::nullopt, Outcome::NeedMore,
       "invalid length 2, expected struct ChatChoice with 1 element"},
      {"a delta of the wrong type", "data: {\"choices\":[{\"delta\":7}]}\n", {}, std::nullopt, Outcome::NeedMore,
       "expected struct ChatChoiceDelta"},
      {"content of the wrong type", "data: {\"choices\":[{\"delta\":{\"content\":1}}]}\n", {}, std::nullopt,
       Outcome::NeedMore, "invalid type: integer `1`, expected a string"},
      {"invalid UTF-8 names where", "data: " + piece("ok") + "\nab\xC3(\n", {"ok"}, std::nullopt, Outcome::NeedMore,
       "Streaming response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
  };
}

TEST(SseLineReader, EveryStreamGivesTheSameResultInEverySplit) {
  for (const auto& c : cases()) {
    // The last size feeds the stream in a single call; a failed ASSERT ends the whole test, with
    // the trace naming the case and size.
    for (size_t size = 1; size <= c.stream.size(); ++size) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size) + " bytes");
      Fed fed = feed(c.stream, size);
      if (c.error_part.empty()) {
        ASSERT_FALSE(fed.error.has_value()) << *fed.error;
        EXPECT_EQ(fed.outcome, c.outcome);
      } else {
        ASSERT_TRUE(fed.error.has_value());
        EXPECT_NE(fed.error->find(c.error_part), std::string::npos) << *fed.error;
      }
      EXPECT_EQ(fed.pieces, c.pieces);
      // The reader's content must be exactly the delivered pieces joined, with nothing from a line
      // that failed or was left unfinished.
      std::string joined;
      for (const auto& p : c.pieces) joined += p;
      EXPECT_EQ(fed.content, joined);
      EXPECT_EQ(fed.usage, c.usage);
    }
  }
}

// The bounds hold however the bytes are split: a line is measured before
// its line feed whether it has ended or not, the reply and the lines read
// count what was handled.
TEST(SseLineReader, TheLimitsGiveTheSameResultInEverySplit) {
  const std::string empty_delta = "data: {\"choices\":[{\"delta\":{}}]}\n";  // 33 bytes: three fit in 100
  // Pads the line to the limit: "data: " takes 6 bytes and the empty chunk 38, which leaves 20 for
  // the filler. Each filler letter is one byte and needs no escaping, so lengths simply add up.
  const std::string filler(64 - 6 - piece("").size(), 'f');
  const std::string at_limit = "data: " + piece(filler);
  ASSERT_EQ(at_limit.size(), 64u);
  struct LimitCase {
    const char* name;
    // In order: the longest line, the longest reply and the most that is read in lines, all in
    // bytes. Each case sets the bounds it does not test high enough to stay out of the way.
    chat::stream::StreamLimits limits;
    std::string stream;
    std::vector<std::string> pieces;
    Outcome outcome;
    std::string error;  // non-empty: the feed fails with exactly this text
  };
  const std::string too_long = "The model provider sent a line longer than 64 bytes; the stream was stopped.";
  // The added "g" makes a line of 65 bytes, which fails with or without its line feed. In the
  // reply case "abcdef" and "gh" make 8 bytes; the dash takes three and would reach 11, past the
  // limit of 10, so the piece is cut before it and "late" is not delivered. Ten bytes exactly
  // still run on to DONE. In the last case the fourth line takes the count from 99 to 132, past
  // 100, though no text was delivered.
  const LimitCase cases[] = {
      {"a line of exactly the limit", {64, 100, 1000}, at_limit + "\n", {filler}, Outcome::NeedMore, ""},
      {"a finished line past the limit", {64, 100, 1000}, "data: " + piece("ok") + "\n" + at_limit + "g\n", {"ok"},
       Outcome::NeedMore, too_long},
      {"an unfinished line past the limit", {64, 100, 1000}, "data: " + piece("ok") + "\n" + at_limit + "g", {"ok"},
       Outcome::NeedMore, too_long},
      {"the reply stops at its limit on a character boundary", {4096, 10, 1000},
       "data: " + piece("abcdef") + "\ndata: " + piece("gh—ij") + "\ndata: " + piece("late") + "\n",
       {"abcdef", "gh"}, Outcome::Capped, ""},
      {"a reply of exactly the limit is whole", {4096, 10, 1000},
       "data: " + piece("abcdefghij") + "\ndata: [DONE]\n", {"abcdefghij"}, Outcome::Done, ""},
      {"lines without text are counted too", {4096, 100, 100}, empty_delta + empty_delta + empty_delta + empty_delta,
       {}, Outcome::Capped, ""},
  };
  for (const auto& c : cases) {
    for (size_t size = 1; size <= c.stream.size(); ++size) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size) + " bytes");
      Fed fed = feed(c.stream, size, false, c.limits);
      if (c.error.empty()) {
        ASSERT_FALSE(fed.error.has_value()) << *fed.error;
        EXPECT_EQ(fed.outcome, c.outcome);
      } else {
        ASSERT_TRUE(fed.error.has_value());
        EXPECT_EQ(*fed.error, c.error);
      }
      EXPECT_EQ(fed.pieces, c.pieces);
    }
  }
}

TEST(SseLineReader, ChecksCancellationOncePerCompleteLineAndStopsThere) {
  std::string stream = "data: " + piece("a") + "\ndata: " + piece("b") + "\n";
  // Single bytes, slices that cut across lines and the whole stream at once must cancel at the
  // same place. A check made per feed would already cancel on the second byte, before "a" was
  // delivered.
  for (size_t size : {size_t{1}, size_t{7}, stream.size()}) {
    Fed fed = feed(stream, size, true);
    EXPECT_EQ(fed.outcome, Outcome::Cancelled);
    EXPECT_EQ(fed.pieces, std::vector<std::string>{"a"}) << "the second line is not handled";
  }

  // An error from the cancel callback must come out of feed unchanged. The line fed is a comment,
  // so the check also runs for lines that carry no data.
  SseLineReader failing(false, {[]() -> Result<bool> { return fail("poisoned lock: another task failed inside"); },
                                nullptr});
  auto outcome = failing.feed(": comment\n");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "poisoned lock: another task failed inside");
}

TEST(SseLineReader, HoldsBackOnlyTheUnfinishedLine) {
  // Without callbacks the reader still has to gather the content.
  SseLineReader reader(false, {});
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += "data: " + piece("word ") + "\n\n";
  stream += "data: {\"choi";
  ASSERT_TRUE(reader.feed(stream).ok());
  // Just the 12 bytes of the last, unfinished line may remain held; the 200 finished ones are gone
  // from the buffer. Their text is all there: 200 times the five characters of "word " make 1000.
  EXPECT_EQ(reader.buffered(), std::string("data: {\"choi").size());
  EXPECT_EQ(text::char_count(reader.content()), 1000u);
}

TEST(SseLineReader, ChineseInvalidUtf8Text) {
  // The first argument selects the Chinese message. Only the leading sentence is translated; the
  // detail about the bytes stays in English.
  SseLineReader reader(true, {});
  auto outcome = reader.feed("\xFF\n");
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "流式响应不是合法 UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

// One usage object with its expected counts. The missing text names the count that could not be
// read and is empty when reading succeeds.
struct UsageCase {
  const char* name;
  std::string usage;
  std::optional<TokenUsage> expected;
  std::string missing;
};

TEST(StreamUsage, ReadsEverySpellingAndSkipsValuesThatAreNotIntegers) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // A value that cannot be used does not end the search: 1.5 under prompt_tokens is passed over
  // for input_tokens, giving 7, 1 and the sum 8, and 9223372036854775808 is one above what 64 bits
  // with sign can hold. A sum past that maximum stays at the maximum instead of wrapping round. A
  // readable total is taken as sent even if it is not the sum, as with 1, 2 and 9. When both
  // counts are missing, the prompt count is the one reported.
  const std::vector<UsageCase> table{
      {"snake case", R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", TokenUsage{1, 2, 3}, ""},
      {"camel case", R"({"promptTokens":1,"completionTokens":2,"totalTokens":9})", TokenUsage{1, 2, 9}, ""},
      {"input and output only: total is the sum", R"({"input_tokens":4,"output_tokens":6})", TokenUsage{4, 6, 10},
       ""},
      {"total_usage", R"({"inputTokens":4,"outputTokens":6,"total_usage":11})", TokenUsage{4, 6, 11}, ""},
      {"decimal texts with blanks and signs", R"({"prompt_tokens":" 12 ","completion_tokens":"+3"})",
       TokenUsage{12, 3, 15}, ""},
      {"negative counts", R"({"prompt_tokens":-5,"completion_tokens":"-2"})", TokenUsage{-5, -2, -7}, ""},
      {"a fraction falls through to the next key", R"({"prompt_tokens":1.5,"input_tokens":7,"completion_tokens":1})",
       TokenUsage{7, 1, 8}, ""},
      {"above the 64-bit maximum falls through",
       R"({"prompt_tokens":9223372036854775808,"inputTokens":2,"completion_tokens":1})", TokenUsage{2, 1, 3}, ""},
      {"an unreadable total falls back to the sum",
       R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":"many"})", TokenUsage{1, 2, 3}, ""},
      {"the sum saturates", R"({"prompt_tokens":9223372036854775807,"completion_tokens":5})",
       TokenUsage{kMax, 5, kMax}, ""},
      {"no prompt count", R"({"completion_tokens":5,"total_tokens":5})", std::nullopt,
       "missing prompt/input token count"},
      {"booleans and doubled signs are no counts", R"({"prompt_tokens":true,"input_tokens":"+-5"})", std::nullopt,
       "missing prompt/input token count"},
      {"no completion count", R"({"prompt_tokens":5})", std::nullopt, "missing completion/output token count"},
      {"not an object", "[1,2]", std::nullopt, "missing prompt/input token count"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a text from an earlier failure cannot show up in a later success.
    std::string missing;
    auto usage = chat::stream::read_usage(jsonx::parse(c.usage).value(), &missing);
    EXPECT_EQ(usage, c.expected);
    EXPECT_EQ(missing, c.missing);
  }
}

TEST(StreamChunk, NullChoicesAndNullUsageCountAsAbsent) {
  // Null is accepted for both fields, whereas choices given as an object make the reader fail in
  // the table above.
  auto chunk = chat::stream::parse_stream_chunk(R"({"choices":null,"usage":null})");
  ASSERT_TRUE(chunk.ok()) << chunk.error();
  EXPECT_TRUE(chunk->pieces.empty());
  EXPECT_FALSE(chunk->usage.has_value());
}

}  // namespace
