// Splitting text into searchable words: the one routine behind both the
// full-text index and the questions put to it, so a word found in a question
// is spelled exactly as the index stored it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace words {

/// One word of a text. `folded` is the form the index keeps (lower case,
/// compatibility forms unified, Latin, Greek and Cyrillic accents dropped);
/// it is only valid during the callback. `begin`/`end` are byte offsets of
/// the word in the text; `run_begin`/`run_end` those of the run of word
/// characters it came from (a run ends at white space, punctuation or a
/// change between scripts that are written with and without spaces).
struct Word {
  std::string_view folded;
  size_t begin = 0;
  size_t end = 0;
  size_t run_begin = 0;
  size_t run_end = 0;
  /// True for words of a script written without spaces (Chinese, Japanese,
  /// Thai, Lao, Khmer, Burmese), cut out of their run by ICU's dictionaries.
  bool dictionary = false;
};

/// Calls `emit` for every word of `text`, in text order. Letters, digits and
/// combining marks form words; everything else separates them (so "e-mail"
/// gives "e" and "mail", and "don't" gives "don" and "t"). Runs of a
/// dictionary script are cut into words by ICU's word break; other runs are
/// one word each. Invalid UTF-8 bytes separate words. Never fails: a text
/// ICU cannot segment is kept as one word per run.
void segment(std::string_view text, const std::function<void(const Word&)>& emit);

/// The folded words of `text`, in order.
std::vector<std::string> folded_words(std::string_view text);

/// The folded form of one word as `segment` would produce it.
std::string fold(std::string_view word);

/// Names the dictionaries behind `segment` ("icu" and ICU's major version):
/// another version may cut the same Chinese text into other words, so an
/// index records the version it was built with.
std::string segmenter_version();

}  // namespace words
