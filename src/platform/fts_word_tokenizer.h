// The full-text tokenizer the knowledge index is declared with: FTS5 calls
// it for every text it stores and every term it is asked for, so both sides
// are split into words by the same routine (platform/word_segmenter.h).
//
// Besides the words, a stored text gives each Chinese character of a word
// longer than one character as a token of its own at the word's position
// (marked with kCharTokenMarker, so it never meets a word of the questions):
// the substring search can then ask which chunks hold every character of
// a text that is not cut into the same words, instead of reading them all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.h"

struct sqlite3;
struct fts5_api;

namespace sqlite {

/// FTS5's extension handle of `db`, fetched the documented way; null when
/// the library was built without FTS5.
fts5_api* fts5_api_of(sqlite3* db);

/// The name the index declares ("tokenize = '...'").
inline constexpr const char* kWordTokenizerName = "veltrin_words";

/// Starts the token of one Chinese character. A query term that starts with
/// it is taken as that token, not cut into words.
inline constexpr char kCharTokenMarker = '\x01';

/// The one argument the index declares after the tokenizer's name: the
/// segmenter's dictionaries and the form of the stored tokens. An index
/// declared with another one was built from other tokens and is rebuilt.
std::string word_index_version();

/// The character token of `character` (one UTF-8 character).
std::string char_token(std::string_view character);

/// Whether `c` is a Chinese character (a Han ideograph) that gets a
/// character token.
bool is_han(char32_t c);

/// The tokens FTS5 looks up for `text` written as one query term of an
/// index declared with `tokenize = '<arguments, space-separated>'` (for
/// the chunk index: porter over this tokenizer), on `db`. Fails when a
/// named tokenizer is unknown or refuses the arguments or the text.
Result<std::vector<std::string>> query_tokens_of(sqlite3* db, const std::vector<std::string>& arguments,
                                                 std::string_view text);

/// Makes the tokenizer known to FTS5 on `db`. Every connection the program
/// opens gets it, since a connection without it cannot write a chunk (the
/// index triggers fail with "no such tokenizer"). Fails only when the SQLite
/// library was built without FTS5 or refuses the registration.
Status register_word_tokenizer(sqlite3* db);

/// The tokens of one stored text, made ahead of time. The folded forms of
/// all tokens lie one after another in one buffer, so a text's tokens take
/// two allocations, not one or more per token.
struct PreparedText {
  std::string_view text;  // must equal, byte for byte, the text FTS5 passes
  struct Token {
    uint32_t folded_at = 0;  // where its folded form starts in `folded`
    uint32_t folded_size = 0;
    int begin = 0;
    int end = 0;
    bool colocated = false;  // at the position of the token before it
  };
  std::string folded;
  std::vector<Token> tokens;

  std::string_view folded_of(const Token& token) const {
    return std::string_view(folded).substr(token.folded_at, token.folded_size);
  }
};

/// Tokenizes `text` as the index stores it (any thread).
PreparedText prepare_text(std::string_view text);

/// Prepared texts found by their content. The texts they view must outlive
/// the set.
class PreparedTextSet {
 public:
  /// Adds `prepared`; a text equal to one already held is not added again.
  void add(PreparedText prepared);
  /// Takes over every text of `other`, which is left empty.
  void absorb(PreparedTextSet&& other);
  /// The prepared form of `text`, or null.
  const PreparedText* find(std::string_view text) const;
  /// Whether a text equal to `text` is held.
  bool contains(std::string_view text) const { return find(text) != nullptr; }
  size_t size() const { return texts_.size(); }

 private:
  static size_t key(std::string_view text);
  std::unordered_multimap<size_t, PreparedText> texts_;
};

/// Most threads prepare_texts uses.
inline constexpr unsigned kMaxPrepareThreads = 8;

/// `texts` tokenized on up to `threads` threads (the calling one included;
/// 0 means one per processor, at most kMaxPrepareThreads); equal texts are
/// tokenized once. Helper threads come from one budget for the process
/// (one per processor), so calls at once share the processors; the calling
/// thread always works. The helper threads are started once and kept for
/// the process's life. A text whose tokenizing failed is left out, so FTS5
/// segments it again when it meets it.
PreparedTextSet prepare_texts(const std::vector<std::string_view>& texts, unsigned threads = 0);

/// While alive, the tokenizer on this thread answers a text held in `texts`
/// from its prepared tokens instead of segmenting it again. Bulk writes
/// segment on several threads and then insert on one.
class PreparedTextsScope {
 public:
  explicit PreparedTextsScope(const PreparedTextSet* texts);
  ~PreparedTextsScope();
  PreparedTextsScope(const PreparedTextsScope&) = delete;
  PreparedTextsScope& operator=(const PreparedTextsScope&) = delete;

 private:
  const PreparedTextSet* previous_;
};

}  // namespace sqlite
