// How many chunks hold a word: what the search weighs words by and decides
// which of a question's words are worth asking for. Counting a common word
// means walking its whole list of rows in the index, so counts are kept per
// database file until the index changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

/// The terms of `knowledge_chunks_fts` (as the index stores them: folded,
/// stemmed, the character tokens left out) that hold `piece` as a part,
/// each once, in the index's order; none when more than `max_terms` do.
/// The terms are read from the index's own pages, without their lists of
/// rows, once per database file and again after each change of the index
/// (what the counts above are checked against too). Fails with the
/// database's text, or when a page is not laid out as this version of
/// FTS5 writes them.
Result<std::optional<std::vector<std::string>>> index_terms_containing(const sqlite::Connection& connection,
                                                                       std::string_view piece, size_t max_terms);

}  // namespace knowledge
