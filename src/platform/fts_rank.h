// The ranking function of the knowledge index: bm25 with the weight of each
// word handed in by the caller. FTS5's own bm25 counts, on every query, the
// rows that hold each word by walking the word's whole list of rows, so a
// common word costs a pass over most of the index however few rows are
// ranked; the caller keeps those counts between questions instead.
#pragma once

#include "platform/result.h"

struct sqlite3;

namespace sqlite {

/// The name queries call: veltrin_rank(<table>, w1, ..., wC, idf1, ..., idfP)
/// with one weight per column of the table, then one inverse document
/// frequency per phrase of the match expression, in the expression's order.
/// Like bm25() it answers minus the score, so the best row sorts first in
/// ascending order; a missing idf counts as zero, a negative one as zero.
inline constexpr const char* kRankFunctionName = "veltrin_rank";

/// The k1 and b constants of bm25, the same as FTS5's built-in function.
inline constexpr double kRankK1 = 1.2;
inline constexpr double kRankB = 0.75;

/// The weight bm25 gives a word found in `rows_with_word` of `rows` rows:
/// log((rows - n + 0.5) / (n + 0.5)), and 1e-6 where that is not positive
/// (a word in at least half of the rows tells nothing), as FTS5 does.
double inverse_document_frequency(int64_t rows, int64_t rows_with_word);

/// Makes the ranking function known to FTS5 on `db` (every connection gets
/// it, beside the word tokenizer). Fails only when FTS5 refuses it.
Status register_rank_function(sqlite3* db);

}  // namespace sqlite
