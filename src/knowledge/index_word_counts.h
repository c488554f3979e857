// How many chunks hold a word: what the search weighs words by and decides
// which of a question's words are worth asking for. Counting a common word
// means walking its whole list of rows in the index, so counts are kept per
// database file until the index changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

/// The rows of the chunk index and, per word, the rows that hold it.
struct WordCounts {
  int64_t rows = 0;
  std::vector<int64_t> rows_with;  // in the order of the words asked for
};

/// Counts for `words` (folded words as the search asks for them) in
/// `knowledge_chunks_fts` on `connection`. A count is reused while the
/// index stays as it was when it was taken (its structure record, which
/// every committed change of the index rewrites); any change drops every
/// count of that file. Fails with the database's text.
Result<WordCounts> count_index_words(const sqlite::Connection& connection, const std::vector<std::string>& words);

/// Most words whose counts are kept per file; past it the counts start over.
inline constexpr size_t kMaxKeptWordCounts = 50000;

}  // namespace knowledge
