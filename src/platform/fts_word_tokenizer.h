// The full-text tokenizer the knowledge index is declared with: FTS5 calls
// it for every text it stores and every term it is asked for, so both sides
// are split into words by the same routine (platform/word_segmenter.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

struct sqlite3;

namespace sqlite {

/// The name the index declares ("tokenize = '...'").
inline constexpr const char* kWordTokenizerName = "veltrin_words";

/// Makes the tokenizer known to FTS5 on `db`. Every connection the program
/// opens gets it, since a connection without it cannot write a chunk (the
/// index triggers fail with "no such tokenizer"). Fails only when the SQLite
/// library was built without FTS5 or refuses the registration.
Status register_word_tokenizer(sqlite3* db);

/// Words of one text, segmented ahead of time (words::segment's output).
struct PreparedText {
  std::string_view text;  // must equal, byte for byte, the text FTS5 passes
  struct Token {
    std::string folded;
    int begin = 0;
    int end = 0;
  };
  std::vector<Token> tokens;
};

/// Segments `text` into a PreparedText (any thread).
PreparedText prepare_text(std::string_view text);

/// While alive, the tokenizer on this thread answers a text equal to one of
/// `texts` from its prepared words instead of segmenting it again. A bulk
/// index build segments on several threads and then inserts on one.
class PreparedTextsScope {
 public:
  explicit PreparedTextsScope(const std::vector<PreparedText>* texts);
  ~PreparedTextsScope();
  PreparedTextsScope(const PreparedTextsScope&) = delete;
  PreparedTextsScope& operator=(const PreparedTextsScope&) = delete;

 private:
  const std::vector<PreparedText>* previous_;
};

}  // namespace sqlite
