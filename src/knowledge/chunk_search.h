// Local retrieval over stored knowledge chunks, and the retrieval-hit record
// shared with external sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace knowledge {

/// One stored chunk of a document (a row of `knowledge_chunks`).
struct KnowledgeChunk {
  std::string id;
  std::string documentId;
  std::string knowledgeBaseId;
  std::string title;
  std::string content;
  std::string originalContent;  // the text as first stored; edits leave it
  std::string source;
  std::optional<int64_t> pageNumber;
  int64_t chunkIndex = 0;
  bool enabled = true;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

/// A retrieval hit, local or from an external source.
struct KnowledgeItem {
  std::string id;
  std::string title;
  std::string content;
  std::string source;
  std::string provider;  // "local" for the chunk store, else the source's provider text
  std::optional<double> score;
  std::optional<std::string> sourceUrl;
  /// The origin's metadata as compact JSON text; empty when there is none
  /// (a present value is never empty text: it is at least "null" or "\"\"").
  std::string metadataJson;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};

/// At most `limit` enabled chunks of the given bases, best first; an empty
/// query gives the newest chunks. The query's words (kMaxQueryTokens at most,
/// stop words left out) are ranked by bm25 with the title weighted above the
/// text: for a short question (kMostWordsAllRequired) the chunks holding
/// every word that carries weight first, then, when they are fewer than
/// `limit`, those holding any of the rarer words; a longer question ranks
/// the chunks holding any of its rarer words together. When
/// the words find nothing, chunks holding the query verbatim (a LIKE match,
/// "%" and "_" its wildcards), newest first; the full-text index narrows that
/// match to the chunks that hold the query's Chinese characters and the
/// words of its inner runs, or, for one run of ASCII letters and digits, the
/// index terms that contain it (kMaxSubstringTerms), and answers at once
/// when none is in any chunk.
/// Blank ids are dropped; no id at all gives an empty list without touching
/// the database. Failure: the database error's text.
Result<std::vector<KnowledgeChunk>> search_local_chunks(const sqlite::Connection& connection, std::string_view query,
                                                        int64_t limit,
                                                        const std::vector<std::string>& knowledge_base_ids);

/// Most words a question contributes to the full-text match.
inline constexpr size_t kMaxQueryTokens = 8;

/// Weights of the indexed columns in the ranking: a word in a chunk's title
/// says more about the chunk than the same word in its text, and the source
/// (a file path or page address) says least.
inline constexpr double kTitleWeight = 2.0;
inline constexpr double kContentWeight = 1.0;
inline constexpr double kSourceWeight = 0.5;

/// The words of the trimmed query as the index stores them (split and folded
/// by the index's own word segmenter), without stop words and repeats, the
/// first kMaxQueryTokens of them, each wrapped in double quotes.
std::vector<std::string> query_tokens(std::string_view query);

/// Questions with at most this many words that carry weight want every one
/// of them, and the chunks holding them all come first. A longer question,
/// written as people ask, holds words its answer need not ("make", "from
/// upstream"): its chunks holding any of its rarer words are ranked together
/// by bm25, which already counts every word a chunk holds.
inline constexpr size_t kMostWordsAllRequired = 3;

/// Rows that the second, any-word pass of a search may rank: its words are
/// taken from the rarest on while their rows add up to no more than this.
inline constexpr int64_t kAnyWordRowBudget = 10000;

/// Most matching rows one ranked pass weighs. Ranking costs in proportion
/// to the rows ranked, so a question whose words are in more chunks than
/// this (a common word, alone or with others as common) is ranked among the
/// newest this many chunks that hold its words; the rest of the store is
/// not looked at. Questions with a rarer word rank every match.
inline constexpr int64_t kRankedRowBudget = 2000;

/// A question that is one run of ASCII letters and digits and that no
/// index term equals is looked for inside the terms: the chunks holding it
/// hold one of the terms that contain its start (the part porter's stemming
/// cannot reach), found in a copy of the index's vocabulary. The start must
/// be this long, and at most this many terms may hold it; otherwise the
/// substring match reads every chunk, as before.
inline constexpr size_t kMinSubstringStart = 3;
inline constexpr size_t kMaxSubstringTerms = 64;

/// The start of `query` (one run of ASCII letters and digits), folded, that
/// the index term of every word holding the query holds too: porter's
/// stemming changes only a word's end, made of its suffixes, so the start
/// before the query's last letters that could be such an end is kept. ""
/// when the whole query could be such an end.
std::string stem_proof_start(std::string_view query);

/// The tokens joined by " OR " (the widest match a question asks for);
/// empty when the query holds no token.
std::string build_fts_query(std::string_view query);

/// "?a, ?a+1, ..." for `count` numbers starting at `first`; empty for 0.
std::string numbered_placeholders(int first, size_t count);

}  // namespace knowledge
