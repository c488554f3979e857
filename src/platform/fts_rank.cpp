// bm25 over the instances FTS5 already holds for the current row; the
// per-word weights come in as arguments, so no query walks a word's list of
// rows just to count it.
#include "platform/fts_rank.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "platform/fts_word_tokenizer.h"

namespace sqlite {

namespace {

/// What stays the same for every row of one query: read from the arguments
/// and the table's totals at the first row, kept as the query's aux data.
struct QueryConstants {
  std::vector<double> column_weights;
  std::vector<double> idf;  // per phrase
  double average_length = 1;
  std::vector<double> frequency;  // per phrase, reused for every row
};

// Returns the object kept from an earlier row, or builds it on the first. On failure it returns
// null with the error code in *rc. FTS5 owns a stored object and deletes it through the callback.
QueryConstants* constants_of(const Fts5ExtensionApi* api, Fts5Context* fts, int argc, sqlite3_value** argv,
                             int* rc) {
  if (auto* kept = static_cast<QueryConstants*>(api->xGetAuxdata(fts, 0))) return kept;
  auto* made = new (std::nothrow) QueryConstants;
  if (made == nullptr) {
    *rc = SQLITE_NOMEM;
    return nullptr;
  }
  const int columns = api->xColumnCount(fts);
  const int phrases = api->xPhraseCount(fts);
  made->column_weights.assign(static_cast<size_t>(columns), 1.0);
  // With 2 columns and 3 phrases, argv[0] and argv[1] are weights and argv[2] to argv[4] are idfs.
  // A column without an argument keeps weight 1.
  for (int c = 0; c < columns && c < argc; ++c) made->column_weights[static_cast<size_t>(c)] = sqlite3_value_double(argv[c]);
  made->idf.assign(static_cast<size_t>(phrases), 0.0);
  for (int p = 0; p < phrases && columns + p < argc; ++p) {
    made->idf[static_cast<size_t>(p)] = std::max(0.0, sqlite3_value_double(argv[columns + p]));
  }
  made->frequency.assign(static_cast<size_t>(phrases), 0.0);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  *rc = api->xRowCount(fts, &rows);
  if (*rc == SQLITE_OK) *rc = api->xColumnTotalSize(fts, -1, &tokens);
  // Without rows or tokens the average stays 1, so rank never divides by zero.
  if (*rc == SQLITE_OK && rows > 0 && tokens > 0) made->average_length = static_cast<double>(tokens) / static_cast<double>(rows);
  // When xSetAuxdata itself fails, FTS5 has already run the deleter, so the else branch frees only
  // what was never handed over.
  if (*rc == SQLITE_OK) *rc = api->xSetAuxdata(fts, made, [](void* p) { delete static_cast<QueryConstants*>(p); });
  else delete made;
  return *rc == SQLITE_OK ? made : nullptr;
}

void rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* result, int argc, sqlite3_value** argv) {
  int rc = SQLITE_OK;
  QueryConstants* q = constants_of(api, fts, argc, argv, &rc);
  if (q == nullptr) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  // The vector is shared by all rows of the query; without the reset, counts of earlier rows would
  // leak into this score.
  std::fill(q->frequency.begin(), q->frequency.end(), 0.0);
  int instances = 0;
  rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK && phrase >= 0 && static_cast<size_t>(phrase) < q->frequency.size() && column >= 0 &&
        static_cast<size_t>(column) < q->column_weights.size()) {
      // Hits are weighted before saturation: two in a column of weight 2 and one in a column of
      // weight 1 give 5.
      q->frequency[static_cast<size_t>(phrase)] += q->column_weights[static_cast<size_t>(column)];
    }
  }
  int length = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &length);
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(result, rc);
    return;
  }
  // A row of average length gets 1.2, one twice as long 1.2 * (0.25 + 1.5) = 2.1. A single hit of
  // weight 1 then earns 2.2 / 2.2 = 1 times its idf in the first and 2.2 / 3.1, about 0.71, in the
  // second.
  const double norm = kRankK1 * (1 - kRankB + kRankB * static_cast<double>(length) / q->average_length);
  double score = 0;
  for (size_t p = 0; p < q->frequency.size(); ++p) {
    const double f = q->frequency[p];
    if (f > 0) score += q->idf[p] * (f * (kRankK1 + 1)) / (f + norm);
  }
  sqlite3_result_double(result, -score);
}

}  // namespace

double inverse_document_frequency(int64_t rows, int64_t rows_with_word) {
  const double idf = std::log((static_cast<double>(rows - rows_with_word) + 0.5) /
                              (static_cast<double>(rows_with_word) + 0.5));
  // For 10 rows, a word in 2 gives log(8.5 / 2.5), about 1.22; one in 5 gives log(1) = 0 and so
  // 1e-6, which still ranks its rows by frequency. A count above the number of rows makes the log
  // NaN, which fails the comparison and also ends as 1e-6.
  return idf > 0 ? idf : 1e-6;
}

Status register_rank_function(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr || api->iVersion < 2) return fail("this SQLite library has no usable FTS5");
  int rc = api->xCreateFunction(api, kRankFunctionName, nullptr, rank, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("registering the rank function failed: ") + sqlite3_errstr(rc));
  return {};
}

}  // namespace sqlite
