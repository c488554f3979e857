/*
 * Checks how text is cut into chunks, first against results written out by hand and then against
 * the whole-text reference on random and very long input. The helpers count in characters, so an
 * expected window is a slice of the input. The slices rest on fixed numbers: windows of 1600
 * characters, an overlap of 180 and no cut before offset 1180. The reference takes its limits from
 * knowledge::import_doc, so a changed limit shows up in the fixed cases rather than in the
 * comparison. The last test covers the callback form, which can stop early.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "knowledge/chunker.h"
#include "kstore/chunker_reference.h"
#include "platform/text.h"

namespace {

using knowledge::import_doc::chunk_text;
using knowledge::import_doc::split_long_block;
using Chunks = std::vector<std::string>;

/// `n` characters cycling through `alphabet` (no cut characters in it).
std::string cycle(const std::u32string& alphabet, size_t n) {
  std::string out;
  // `alphabet` must not be empty, because its size is the divisor.
  for (size_t i = 0; i < n; ++i) text::append_utf8(out, alphabet[i % alphabet.size()]);
  return out;
}

/// Characters [from, to) of `s`, counted in characters.
std::string chars(const std::string& s, size_t from, size_t to) {
  // substr() takes bytes while the tests think in characters, so both ends are converted first.
  size_t begin = text::byte_offset_of_char(s, from);
  return s.substr(begin, text::byte_offset_of_char(s, to) - begin);
}

/// `s` with the character at `at` replaced by `c`.
std::string with_char_at(const std::string& s, size_t at, const std::string& c) {
  // The new character may take more bytes than the old one, but later characters keep their
  // positions, so the expected offsets still hold.
  return chars(s, 0, at) + c + chars(s, at + 1, text::char_count(s));
}

TEST(Chunker, BlocksHeadingsAndContext) {
  struct Case {
    const char* name;
    std::string text;
    Chunks chunks;
  };
  // Rows such as "no space", "seven signs" and "one character" show lines that just miss being
  // headings and stay in the paragraph. "outline only" gives nothing, because headings only serve
  // as context for paragraphs. The rows of 48 and 49 characters sit on either side of the length
  // limit.
  const Case cases[] = {
      {"empty", "", {}},
      {"white space", " \t\u3000 ", {}},
      {"empty lines", "\n\r\n\n", {}},
      {"one word", "Hello", {"Hello"}},
      {"two paragraphs", "A\n\nB", {"A\n\nB"}},
      {"lines of a paragraph", "  one\r\n\ttwo  \nthree", {"one\ntwo\nthree"}},
      {"title", "# Title\n\nBody", {"# Title\n\nBody"}},
      {"nested", "# A\n## B\nText", {"# A\n## B\n\nText"}},
      {"deep first", "### Deep\nText", {"# Deep\n\nText"}},
      {"level 1 resets", "# A\n## B\n### C\n# D\nText", {"# D\n\nText"}},
      {"level 2 keeps the first", "# A\n## B\n### C\n## E\nText", {"# A\n## E\n\nText"}},
      {"closing hashes", "## Title ##\nx", {"# Title\n\nx"}},
      {"no space", "#Title\nx", {"#Title\nx"}},
      {"seven signs", "####### word\nx", {"####### word\nx"}},
      {"signs only", "# #\nx", {"# #\nx"}},
      {"chunk per heading", "# A\none\n# B\ntwo", {"# A\n\none", "# B\n\ntwo"}},
      {"numbered", "1. Install\nRun it", {"# 1. Install\n\nRun it"}},
      {"colon", "Note:\nbody", {"# Note\n\nbody"}},
      {"colons only", "::\nbody", {"# \n\nbody"}},
      {"chapter", "第一章 总则\n内容", {"# 第一章 总则\n\n内容"}},
      {"numeral", "一、总则\n内容", {"# 一、总则\n\n内容"}},
      {"full-width colon stays", "结论：\n内容", {"# 结论：\n\n内容"}},
      {"other numeral", "零、总则\n内容", {"零、总则\n内容"}},
      {"question", "What now?\nok", {"What now?\nok"}},
      {"sentence", "2024 was good.\nok", {"2024 was good.\nok"}},
      {"full stop", "一切正常。\nok", {"一切正常。\nok"}},
      {"one character", "1\nx", {"1\nx"}},
      {"49 characters", "1" + std::string(48, 'a') + "\nx", {"1" + std::string(48, 'a') + "\nx"}},
      {"48 characters", "1" + std::string(47, 'a') + "\nx", {"# 1" + std::string(47, 'a') + "\n\nx"}},
      {"outline only", "1. One\n2. Two\n3. Three", {}},
      {"fence", "```js\n  code  \n\n# not a heading\n```\nafter", {"```js\ncode\n\n# not a heading\n```\n\nafter"}},
      {"unclosed fence", "text\n```\na\n\nb", {"text\n\n```\na\n\nb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(chunk_text(c.text), c.chunks) << c.name;
}

TEST(Chunker, AClosedChunkHandsItsLastParagraphToTheNext) {
  std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
  // Adding a second paragraph would make 5 + 1000 + 2 + 1000 = 2007 characters, so the first chunk
  // closes and its paragraph is repeated in the next. The repeated text brings that chunk to 2007
  // as well, and it must still come out whole.
  EXPECT_EQ(chunk_text("# H\n\n" + a + "\n\n" + b + "\n\n" + c),
            (Chunks{"# H\n\n" + a, "# H\n\n" + a + "\n\n" + b, "# H\n\n" + b + "\n\n" + c}));
  // Without a heading the repeated paragraph stands alone at the start.
  EXPECT_EQ(chunk_text(a + "\n\n" + b), (Chunks{a, a + "\n\n" + b}));
}

TEST(Chunker, ALongParagraphIsCutIntoOverlappingWindowsByCharacter) {
  // Multi-byte text: positions count characters, not bytes.
  const std::string block = cycle(U"汉字abcé", 3300);
  // Each window starts 180 before the end of the last: 1600 - 180 = 1420 and 3020 - 180 = 2840.
  // The third is short because the text ends at 3300.
  const Chunks windows = {chars(block, 0, 1600), chars(block, 1420, 3020), chars(block, 2840, 3300)};
  EXPECT_EQ(chunk_text(block), windows);
  EXPECT_EQ(chunk_text("# Ctx\n" + block),
            (Chunks{"# Ctx\n\n" + windows[0], "# Ctx\n\n" + windows[1], "# Ctx\n\n" + windows[2]}));
}

TEST(Chunker, WindowsEndAtTheLatestCutPastTheEarliestOffset) {
  const std::string plain = cycle(U"xyz", 3300);
  struct Case {
    const char* name;
    std::string text;
    size_t first_end;
  };
  // `first_end` is one past the cut character, since the mark belongs to the window it closes. A
  // mark at 1179 is ignored and the window runs to its full 1600.
  const Case cases[] = {
      {"too early", with_char_at(plain, 1179, "."), 1600},
      {"earliest", with_char_at(plain, 1180, "!"), 1181},
      {"latest of two", with_char_at(with_char_at(plain, 1300, "."), 1500, "。"), 1501},
      {"last position", with_char_at(plain, 1599, "？"), 1600},
      {"semicolon is no cut", with_char_at(plain, 1400, ";"), 1600},
  };
  for (const auto& c : cases) {
    auto windows = split_long_block(c.text, "");
    // Stops the test before an empty result is indexed.
    ASSERT_FALSE(windows.empty()) << c.name;
    EXPECT_EQ(windows[0], chars(c.text, 0, c.first_end)) << c.name;
    // The second window starts 180 back and is 1600 long, hence the 1420. The mark that ended the
    // first window lies at offset 179 of the second, too early to cut it again.
    EXPECT_EQ(windows[1], chars(c.text, c.first_end - 180, std::min<size_t>(c.first_end + 1420, 3300))) << c.name;
  }
}

TEST(Chunker, SplittingDropsEmptyLinesAndKeepsAContextThatIsThere) {
  // The context is taken off, the empty lines go, and the context is put back with one blank line.
  EXPECT_EQ(split_long_block("# C\n\n  a \n\n\n b", "# C"), (Chunks{"# C\n\na\nb"}));
  // "# D" is not at the start of the text, so "# C" counts as body and the new context goes in
  // front.
  EXPECT_EQ(split_long_block("# C\n\nbody", "# D"), (Chunks{"# D\n\n# C\nbody"}));
  EXPECT_EQ(split_long_block(" \n \n", "# C"), Chunks{});
}

TEST(Chunker, SmallChunksBeforeTheFirstHeadingMergeWithTheirSuccessor) {
  // "Intro" is closed by the long block; the block's first window is cut
  // early, so the two together stay under the target size and merge.
  std::string block = with_char_at(cycle(U"xyz", 3300), 1180, ".");
  auto chunks = chunk_text("Intro\n\n" + block);
  // The block gives windows 0 to 1181, 1001 to 2601 and 2421 to 3300. "Intro" joins the first, as
  // 5 + 1181 is below 1600, which leaves three chunks instead of four.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], "Intro\n\n" + chars(block, 0, 1181));
  // A small chunk next to a heading stays apart.
  EXPECT_EQ(chunk_text("Intro\n\n# H\nbody"), (Chunks{"Intro", "# H\n\nbody"}));
}

TEST(Chunker, EqualTextsGiveEqualChunksAndEveryChunkIsTrimmed) {
  // In "ab. " a space follows each full stop. A window ends after a stop and the next starts 180
  // characters earlier, which is again a space, so untrimmed windows would fail the check below.
  std::string doc = "Preface\n\n# One\n" + std::string(2000, 'p') + "\n\n## Two\n" + cycle(U"ab. ", 5000) + "\n";
  auto first = chunk_text(doc);
  EXPECT_EQ(first, chunk_text(doc));
  for (const auto& chunk : first) {
    EXPECT_FALSE(chunk.empty());
    EXPECT_EQ(chunk, text::trim(chunk));
  }
}

/// A text of pieces drawn at random from what shapes chunks: headings of
/// every kind, fences, cut characters, white space of several kinds, CJK,
/// long runs without a break, and bytes that are not UTF-8.
std::string random_text(std::mt19937& random, size_t pieces) {
  // The order and number of pieces are part of the test data: adding one changes what the fixed
  // seed produces in every round.
  static const char* const kPieces[] = {
      "a", "b", "xyz ", "汉字", "é", "。", "！", "？", ".", "!", "?", ";", "\n", "\n\n", "\r\n", " ", "\t",
      "# ", "## ", "### ", "#### ", "####### ", "1. ", "第一章 ", "一、", "Note:", "结论：", "```", "```js\n",
      "  ", "\xE9", "\xFF", "abc def ghi ", "\u3000", "\xC2\xA0"};
  std::string text;
  for (size_t i = 0; i < pieces; ++i) {
    text += kPieces[random() % std::size(kPieces)];
    // About one piece in thirty is followed by a run of up to 1999 letters, which makes paragraphs
    // long enough to be closed early or split.
    if (random() % 30 == 0) text += std::string(random() % 2000, 'w');
  }
  return text;
}

TEST(Chunker, CutsExactlyAsTheWholeTextChunkerDid) {
  // The chunker now streams; the one it replaced held every phase whole.
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    // Every 25th round is large. The others draw 0 to 299 pieces, so an empty text can occur too.
    const std::string text = random_text(random, round % 25 == 0 ? 5000 : random() % 300);
    // Stops at the first difference. The seed is fixed, so the same round fails again on the next
    // run.
    ASSERT_EQ(chunk_text(text), kstore_test::reference::chunk_text(text)) << "round " << round;
    const std::string context = round % 2 ? "# Ctx" : "";
    // Odd rounds have a context. It is put in front of the text unless the round divides by three,
    // so both a context that is there and one that is missing get compared.
    const std::string block = (round % 3 ? context : std::string()) + text;
    ASSERT_EQ(split_long_block(block, context), kstore_test::reference::split_long_block(block, context))
        << "round " << round;
  }
}

TEST(Chunker, AParagraphOfOneLongLineIsCutAsBefore) {
  // The shape of a Word file's text: one line of markup spaces and words,
  // cut into windows without a copy of the line.
  std::string line;
  // A cut mark follows only every seventh run, 43 in all, so many windows find none in reach and
  // end at the full length.
  for (int i = 0; i < 300; ++i) line += std::string(1000, 'a') + "      " + (i % 7 == 0 ? "句子。" : "");
  // The line stands alone, then under a heading that each window must repeat, then between short
  // paragraphs that have to be flushed before it and started afresh after it.
  for (const std::string& text : {line, "# Title\n" + line, "intro\n\n" + line + "\n\ntail"}) {
    EXPECT_EQ(chunk_text(text), kstore_test::reference::chunk_text(text));
  }
}

TEST(Chunker, EachChunkIsHandedOnAndAFalseAnswerStopsTheCutting) {
  std::string doc;
  for (int s = 0; s < 20; ++s) doc += "# Part " + std::to_string(s) + "\n" + std::string(1000, 'p') + "\n\n";
  const Chunks all = chunk_text(doc);
  // More chunks than are taken below, so stopping after three is a real early stop and
  // `all.begin() + 3` is in range.
  ASSERT_GT(all.size(), 5u);
  Chunks taken;
  knowledge::import_doc::chunk_text_each(doc, [&](std::string&& chunk) {
    taken.push_back(std::move(chunk));
    // True after the first and second chunk, false after the third. The third is still kept, and a
    // further call would make `taken` too long.
    return taken.size() < 3;
  });
  EXPECT_EQ(taken, Chunks(all.begin(), all.begin() + 3));
}

}  // namespace
