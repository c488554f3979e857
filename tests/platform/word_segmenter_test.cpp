// The word segmenter behind the full-text index and the search questions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/word_segmenter.h"

namespace {

using Words = std::vector<std::string>;

TEST(WordSegmenter, CutsEveryScriptIntoFoldedWords) {
  struct Case {
    std::string text;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t?! … ", {}},
      // Chinese without spaces is cut by the dictionary, not kept whole up to
      // the next punctuation.
      {"双方应当遵守合同条款。", {"双方", "应当", "遵守", "合同", "条款"}},
      {"静态IP地址2024年", {"静态", "ip", "地址", "2024", "年"}},
      {"日本語のテキスト", {"日本語", "の", "テキスト"}},
      // Latin words fold case, accents, ligatures and full-width forms.
      {"Café NAÏVE Ｐｄｆ ﬁle Straße", {"cafe", "naive", "pdf", "file", "strasse"}},
      {"e-mail don't snake_case v1.2", {"e", "mail", "don", "t", "snake", "case", "v1", "2"}},
      {"Ελληνικά ΚΑΛΗΜΈΡΑ Привет", {"ελληνικα", "καλημερα", "привет"}},
      // Accents of other scripts are vowels and stay.
      {"हिन्दी", {"हिन्दी"}},
      {"데비안 패키지", {"데비안", "패키지"}},
      // Bytes that are not UTF-8 separate words instead of joining them.
      {"ab\xff" "cd", {"ab", "cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words::folded_words(c.text), c.words) << c.text;
}

TEST(WordSegmenter, ReportsWhereEachWordAndItsRunLie) {
  struct Seen {
    std::string folded;
    size_t begin, end, run_begin, run_end;
    bool dictionary;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  const std::string text = "Go 合同条款!";
  words::segment(text, [&](const words::Word& word) {
    seen.push_back({std::string(word.folded), word.begin, word.end, word.run_begin, word.run_end, word.dictionary});
  });
  const std::vector<Seen> expected = {
      {"go", 0, 2, 0, 2, false},
      {"合同", 3, 9, 3, 15, true},
      {"条款", 9, 15, 3, 15, true},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(text.substr(3, 6), "合同");
}

// The search checks each word of a question by segmenting it again from
// inside the callback; that must not cut the outer text short.
TEST(WordSegmenter, SegmentingInsideTheCallbackLosesNoWord) {
  Words outer;
  words::segment("上配置网络和防火墙", [&](const words::Word& word) {
    outer.emplace_back(word.folded);
    EXPECT_EQ(words::folded_words(word.folded), Words{std::string(word.folded)});
  });
  EXPECT_EQ(outer, words::folded_words("上配置网络和防火墙"));
  EXPECT_GE(outer.size(), 4u);
}

TEST(WordSegmenter, FoldingAFoldedWordChangesNothing) {
  // The search quotes folded words back to the index, which folds them again.
  for (const std::string word : {"Straße", "ＰＤＦ", "NAÏVE", "ǅemal", "İstanbul", "合同", "テキスト"}) {
    const std::string once = words::fold(word);
    EXPECT_EQ(words::fold(once), once) << word;
    EXPECT_EQ(words::folded_words(once), Words{once}) << word;
  }
}

}  // namespace
