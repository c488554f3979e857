// Local chunk search: newest chunks for a blank question; otherwise the
// question's words ranked by bm25 over the full-text index, all of a short
// question's words required first and the rarer ones alone when that finds
// too little or the question is long; and a substring match when the words
// find nothing, narrowed by the index to the chunks that can hold the text.
#include "knowledge/chunk_search.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>

#include "db/schema.h"
#include "knowledge/chunk_record.h"
#include "knowledge/index_word_counts.h"
#include "knowledge/stop_words.h"
#include "platform/fts_rank.h"
#include "platform/fts_word_tokenizer.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/word_segmenter.h"

namespace knowledge {

namespace {

constexpr std::string_view kChunkSelect =
    "SELECT id, document_id, knowledge_base_id, title, content, original_content, source, page_number, "
    "chunk_index, enabled, created_at, updated_at FROM knowledge_chunks WHERE enabled = 1 ";

constexpr std::string_view kJoinedColumns =
    "c.id, c.document_id, c.knowledge_base_id, c.title, c.content, c.original_content, c.source, c.page_number, "
    "c.chunk_index, c.enabled, c.created_at, c.updated_at";

struct QueryPlan {
  std::vector<std::string> words;  // folded, in query order
  /// Words of runs with other characters on both sides inside the query.
  /// Words are cut out of a run by looking at the run alone, so any text
  /// holding the query verbatim holds such a run whole and the index has
  /// its words: a chunk without one of them cannot hold the query.
  std::vector<std::string> interior_words;
};

QueryPlan plan_query(std::string_view trimmed) {
  QueryPlan plan;
  std::unordered_set<std::string> seen;
  // "_" and "%" are wildcards of the substring match and can join runs.
  const bool has_wildcards = trimmed.find_first_of("%_") != std::string_view::npos;
  words::segment(trimmed, [&](const words::Word& word) {
    std::string folded(word.folded);
    const bool interior = word.run_begin > 0 && word.run_end < trimmed.size();
    if (interior && !has_wildcards && plan.interior_words.size() < kMaxQueryTokens &&
        words::folded_words(folded) == std::vector<std::string>{folded} &&
        std::find(plan.interior_words.begin(), plan.interior_words.end(), folded) == plan.interior_words.end()) {
      plan.interior_words.push_back(folded);
    }
    if (plan.words.size() >= kMaxQueryTokens) return;
    if (is_stop_word(folded) || !seen.insert(folded).second) return;
    plan.words.push_back(std::move(folded));
  });
  return plan;
}

std::string phrase(std::string_view word) { return "\"" + std::string(word) + "\""; }

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string expression;
  for (const auto& word : words) {
    if (!expression.empty()) expression += separator;
    expression += phrase(word);
  }
  return expression;
}

// to_chars, not to_string: the window's process runs under the user's
// locale, which may write a decimal comma into the SQL.
std::string number(double value) {
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::vector<std::string> usable_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    std::string trimmed = text::trim(id);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

/// Binds the ids from ?first on, then the limit right after them, and reads
/// every row.
Result<std::vector<KnowledgeChunk>> run_with_ids(sqlite::Statement& statement, int first,
                                                 const std::vector<std::string>& ids, int64_t limit) {
  int index = first;
  for (const auto& id : ids) TRY(statement.bind(index++, id));
  TRY(statement.bind(index, limit));
  return read_chunks(statement);
}

std::string base_filter(std::string_view column, int first, size_t count) {
  return std::string(column) + " IN (" + numbered_placeholders(first, count) + ")";
}

Result<std::vector<KnowledgeChunk>> newest(const sqlite::Connection& connection, const std::vector<std::string>& ids,
                                           int64_t limit) {
  const size_t n = ids.size();
  std::string sql = std::string(kChunkSelect) + "AND " + base_filter("knowledge_base_id", 1, n) +
                    " ORDER BY updated_at DESC LIMIT ?" + std::to_string(n + 1);
  auto statement = TRY(connection.prepare(sql));
  return run_with_ids(statement, 1, ids, limit);
}

/// Whether the index is the one this program writes. While an index of an
/// older version waits for its rebuild it is still searched, but the way
/// it cuts words is not this program's, so nothing may be concluded from
/// what it does not hold.
Result<bool> index_is_current(const sqlite::Connection& connection) {
  auto declared = TRY(connection.query_optional(
      "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'knowledge_chunks_fts'",
      [](const sqlite::Statement& row) { return row.column_text(0); }));
  return declared && declared->find(db::schema::chunk_index_tokenizer()) != std::string::npos;
}

/// The rowids of the best `take` rows that match ?1 by `rank`, read from
/// the index alone.
std::string best_rows_sql(std::string_view rank) {
  return "SELECT rowid FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?1 ORDER BY " + std::string(rank) +
         ", rowid LIMIT ?2";
}

/// Reads, in the order given, the chunks of `rows` that are enabled and in
/// the bases until `found` holds `limit`; rows already looked at are
/// skipped. A chunk's row is mostly its text, and its `enabled` column lies
/// past it, so only the rows the ranking put first are read.
Status read_listed(const sqlite::Connection& connection, const std::vector<int64_t>& rows,
                   const std::vector<std::string>& ids, int64_t limit, std::unordered_set<int64_t>& looked_at,
                   std::vector<KnowledgeChunk>& found) {
  auto read = TRY(connection.prepare(std::string(kChunkSelect) + "AND rowid = ?1 AND " +
                                     base_filter("knowledge_base_id", 2, ids.size())));
  for (size_t i = 0; i < rows.size() && static_cast<int64_t>(found.size()) < limit; ++i) {
    if (!looked_at.insert(rows[i]).second) continue;
    read.reset();  // which unbinds the ids too
    TRY(read.bind(1, rows[i]));
    for (size_t b = 0; b < ids.size(); ++b) TRY(read.bind(static_cast<int>(b) + 2, ids[b]));
    for (auto& chunk : TRY(read_chunks(read))) found.push_back(std::move(chunk));
  }
  return {};
}

/// The best `limit` enabled chunks of the bases among the rows matching
/// `expression`, best first by `rank`. The rows are ranked from the index
/// alone and only the best are read, with the filter; when the filter
/// leaves too few of them, more of the best rows are read.
Result<std::vector<KnowledgeChunk>> best_chunks(const sqlite::Connection& connection, std::string_view rank,
                                                const std::string& expression, const std::vector<std::string>& ids,
                                                int64_t limit) {
  std::vector<KnowledgeChunk> found;
  if (limit <= 0) return found;
  auto best = TRY(connection.prepare(best_rows_sql(rank)));
  std::unordered_set<int64_t> looked_at;
  for (int64_t take = std::max<int64_t>(limit * 4, 32);; take *= 8) {
    best.reset();
    TRY(best.bind_all(expression, take));
    std::vector<int64_t> rows;
    while (TRY(best.step())) rows.push_back(best.column_int(0));
    TRY(read_listed(connection, rows, ids, limit, looked_at, found));
    if (static_cast<int64_t>(found.size()) >= limit || static_cast<int64_t>(rows.size()) < take) return found;
  }
}

/// The newest kRankedRowBudget rows matching `expression`, best first by
/// `rank`, and whether they are every matching row. One walk of the index
/// from its newest end both finds them and ranks them: matches come out
/// newest first, and walking the same rows once to find where the budget
/// ends and again to rank them cost twice as much when the words' lists are
/// long.
struct NewestRanked {
  std::vector<int64_t> rows;
  bool every_match = true;
};

Result<NewestRanked> newest_ranked(const sqlite::Connection& connection, std::string_view rank,
                                   const std::string& expression) {
  auto statement = TRY(connection.prepare("SELECT rowid, " + std::string(rank) +
                                          " FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?1 "
                                          "ORDER BY rowid DESC LIMIT ?2"));
  TRY(statement.bind_all(expression, kRankedRowBudget));
  std::vector<std::pair<double, int64_t>> scored;
  while (TRY(statement.step())) scored.emplace_back(statement.column_double(1), statement.column_int(0));
  NewestRanked newest;
  newest.every_match = static_cast<int64_t>(scored.size()) < kRankedRowBudget;
  std::sort(scored.begin(), scored.end());
  newest.rows.reserve(scored.size());
  for (const auto& [score, row] : scored) newest.rows.push_back(row);
  return newest;
}

std::string column_weights() {
  return number(kTitleWeight) + ", " + number(kContentWeight) + ", " + number(kSourceWeight);
}

/// Words with their counts, ranked with the weights the counts give them.
struct CountedWord {
  std::string word;
  int64_t rows_with = 0;
};

/// Ranks the rows holding `words` (all of them, or any, as `separator`
/// says). When the words' counts say more rows may match than the pass's
/// budget (kRankedRowBudget for every word, kAnyWordRowBudget for any),
/// only the newest kRankedRowBudget matching rows are ranked.
Result<std::vector<KnowledgeChunk>> ranked(const sqlite::Connection& connection,
                                           const std::vector<CountedWord>& words, std::string_view separator,
                                           int64_t rows, const std::vector<std::string>& ids, int64_t limit) {
  std::vector<std::string> plain;
  std::string rank = std::string(sqlite::kRankFunctionName) + "(knowledge_chunks_fts, " + column_weights();
  const bool every = separator == " AND ";
  int64_t most = every ? rows : 0;  // rows that can match at most
  for (const auto& word : words) {
    plain.push_back(word.word);
    rank += ", " + number(sqlite::inverse_document_frequency(rows, word.rows_with));
    most = every ? std::min(most, word.rows_with) : most + word.rows_with;
  }
  rank += ")";
  const std::string expression = joined(plain, separator);
  // The any-word pass chose its words to stay within kAnyWordRowBudget;
  // only its rarest word alone can pass that.
  if (most <= (every ? kRankedRowBudget : kAnyWordRowBudget)) return best_chunks(connection, rank, expression, ids, limit);
  const NewestRanked newest = TRY(newest_ranked(connection, rank, expression));
  std::vector<KnowledgeChunk> found;
  std::unordered_set<int64_t> looked_at;
  TRY(read_listed(connection, newest.rows, ids, limit, looked_at, found));
  // The newest matches may all be chunks the filter leaves out (other
  // bases, disabled ones); then every match is ranked.
  if (!newest.every_match && static_cast<int64_t>(found.size()) < limit) {
    found = TRY(best_chunks(connection, rank, expression, ids, limit));
  }
  return found;
}

/// The old index's search, kept for the time its rebuild takes: any word,
/// FTS5's own bm25.
Result<std::vector<KnowledgeChunk>> ranked_by_old_index(const sqlite::Connection& connection,
                                                        const std::vector<std::string>& words,
                                                        const std::vector<std::string>& ids, int64_t limit) {
  const std::string rank = "bm25(knowledge_chunks_fts, " + column_weights() + ")";
  return best_chunks(connection, rank, joined(words, " OR "), ids, limit);
}

bool holds(const std::vector<KnowledgeChunk>& chunks, const std::string& id) {
  return std::any_of(chunks.begin(), chunks.end(), [&](const KnowledgeChunk& c) { return c.id == id; });
}

/// The question's words against the current index. Words no chunk holds
/// are left out, and so are words in half the chunks or more (bm25 gives
/// them no weight) unless nothing else is left. For a short question the
/// chunks holding every remaining word come first; when they are fewer than
/// `limit` (and for a long question at once), chunks holding any of the
/// rarer words are ranked, as long as those words' rows together stay within
/// kAnyWordRowBudget (the rarest word always counts): ranking rows costs in
/// proportion to their number, and a row that holds only common words ranks
/// low anyway.
Result<std::vector<KnowledgeChunk>> ranked_by_words(const sqlite::Connection& connection,
                                                    const std::vector<std::string>& words,
                                                    const std::vector<std::string>& ids, int64_t limit) {
  const WordCounts counts = TRY(count_index_words(connection, words));
  std::vector<CountedWord> present;
  for (size_t i = 0; i < words.size(); ++i) {
    if (counts.rows_with[i] > 0) present.push_back({words[i], counts.rows_with[i]});
  }
  if (present.empty() || limit <= 0) return std::vector<KnowledgeChunk>{};
  std::stable_sort(present.begin(), present.end(),
                   [](const CountedWord& a, const CountedWord& b) { return a.rows_with < b.rows_with; });
  std::vector<CountedWord> weighty;
  for (const auto& word : present) {
    if (word.rows_with * 2 < counts.rows) weighty.push_back(word);
  }
  if (weighty.empty()) weighty.push_back(present.front());

  std::vector<KnowledgeChunk> found;
  const bool all_required = weighty.size() <= kMostWordsAllRequired;
  if (all_required) {
    found = TRY(ranked(connection, weighty, " AND ", counts.rows, ids, limit));
    if (static_cast<int64_t>(found.size()) >= limit) return found;
  }

  std::vector<CountedWord> any;
  int64_t rows = 0;
  for (const auto& word : present) {
    if (!any.empty() && rows + word.rows_with > kAnyWordRowBudget) break;
    any.push_back(word);
    rows += word.rows_with;
  }
  // One word alone asks again what was just asked.
  if (any.size() == 1 && weighty.size() == 1 && any.front().word == weighty.front().word) return found;
  const int64_t wanted = limit + static_cast<int64_t>(found.size());
  auto more = TRY(ranked(connection, any, " OR ", counts.rows, ids, wanted));
  for (auto& chunk : more) {
    if (static_cast<int64_t>(found.size()) >= limit) break;
    if (!holds(found, chunk.id)) found.push_back(std::move(chunk));
  }
  return found;
}

/// The match expression every chunk holding `query` verbatim satisfies, or
/// empty when the index cannot narrow the search: the words of the query's
/// interior runs, and its Chinese characters (each as a one-character word
/// or inside a longer one). A long query gives only its first ones: fewer
/// terms narrow less but still hold for every chunk that matches.
std::string substring_candidates(std::string_view query, const QueryPlan& plan) {
  std::vector<std::string> terms;
  for (size_t i = 0; i < plan.interior_words.size() && i < kMaxQueryTokens; ++i) {
    terms.push_back(phrase(plan.interior_words[i]));
  }
  std::unordered_set<char32_t> seen;
  size_t pos = 0;
  while (pos < query.size() && seen.size() < 2 * kMaxQueryTokens) {
    const size_t start = pos;
    const char32_t c = text::decode_at(query, pos);
    if (!sqlite::is_han(c) || !seen.insert(c).second) continue;
    std::string_view character = query.substr(start, pos - start);
    terms.push_back("(" + phrase(character) + " OR " + phrase(sqlite::char_token(character)) + ")");
  }
  std::string expression;
  for (const auto& term : terms) {
    if (!expression.empty()) expression += " AND ";
    expression += term;
  }
  return expression;
}

/// Porter's steps (the index stems what the word tokenizer cuts) change
/// only the end of a word, and every end they change is made of their
/// suffixes in a known order: the suffixes of steps 2 to 4 (those ending
/// in an i also as written with the y that step 1c turned into it), the
/// letter step 5 drops, a consonant step 1b undoubles, then -ed, -ing or
/// -eed and -s, -es, -ies or -sses. Two letters side by side in such an
/// end are two letters of one suffix, the last of one and the first of the
/// next, or a consonant before itself, an e or an i.
bool porter_may_join(char first, char second) {
  static const auto pairs = [] {
    const std::vector<std::string> suffixes = {
        "sses", "ies", "es", "s", "eed", "ed", "ing", "at", "bl", "iz", "y",
        "ational", "tional", "enci", "ency", "anci", "ancy", "izer", "logi", "logy", "bli", "bly", "alli",
        "ally", "entli", "ently", "eli", "ely", "ousli", "ously", "ization", "ation", "ator", "alism",
        "iveness", "fulness", "ousness", "aliti", "ality", "iviti", "ivity", "biliti", "bility",
        "icate", "ative", "alize", "iciti", "icity", "ical", "ful", "ness",
        "al", "ance", "ence", "er", "ic", "able", "ible", "ant", "ement", "ment", "ent", "ion", "ou", "ism",
        "ate", "iti", "ity", "ous", "ive", "ize", "e", "ll", "l"};
    std::array<std::array<bool, 128>, 128> table{};
    for (const auto& suffix : suffixes) {
      for (size_t i = 0; i + 1 < suffix.size(); ++i) table[suffix[i]][suffix[i + 1]] = true;
      for (const auto& next : suffixes) table[suffix.back()][next.front()] = true;
    }
    for (char c = 'a'; c <= 'z'; ++c) {
      if (std::string_view("aeiou").find(c) != std::string_view::npos) continue;
      table[c][c] = table[c]['e'] = table[c]['i'] = true;
    }
    return table;
  }();
  const auto a = static_cast<unsigned char>(first);
  const auto b = static_cast<unsigned char>(second);
  return a < 128 && b < 128 && pairs[a][b];
}

bool is_ascii_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

/// The index terms a chunk holding `query` verbatim must hold one of, as
/// a match expression: the terms holding the query's stem-proof start,
/// each written so that the index's tokenizer asks for exactly it. None
/// when the query is not one run of ASCII letters and digits, when its
/// stem-proof start is short or in too many terms, or when a term cannot be
/// asked for as it is; "" when no term holds it (no chunk holds the query).
Result<std::optional<std::string>> substring_terms(const sqlite::Connection& connection, std::string_view query) {
  if (!is_ascii_word(query)) return std::optional<std::string>{};
  const std::string start = stem_proof_start(query);
  if (start.size() < kMinSubstringStart) return std::optional<std::string>{};
  // The terms only narrow the scan: when they cannot be read, the scan still answers.
  auto read = index_terms_containing(connection, start, kMaxSubstringTerms);
  if (!read.ok() || !read.value()) return std::optional<std::string>{};
  const auto& terms = read.value();
  const std::vector<std::string> tokenizer = {"porter", sqlite::kWordTokenizerName, sqlite::word_index_version()};
  for (const auto& term : *terms) {
    auto tokens = TRY(sqlite::query_tokens_of(connection.handle(), tokenizer, term));
    if (tokens != std::vector<std::string>{term}) return std::optional<std::string>{};
  }
  return std::optional<std::string>{joined(*terms, " OR ")};
}

Result<std::vector<KnowledgeChunk>> substring(const sqlite::Connection& connection, const std::string& query,
                                              const std::string& candidates, const std::vector<std::string>& ids,
                                              int64_t limit) {
  const size_t n = ids.size();
  const std::string like = "(c.title LIKE ?1 OR c.content LIKE ?1 OR c.source LIKE ?1)";
  std::string sql;
  if (candidates.empty()) {
    sql = "SELECT " + std::string(kJoinedColumns) + " FROM knowledge_chunks c WHERE c.enabled = 1 AND " +
          base_filter("c.knowledge_base_id", 2, n) + " AND " + like;
  } else {
    sql = "SELECT " + std::string(kJoinedColumns) +
          " FROM knowledge_chunks_fts f CROSS JOIN knowledge_chunks c ON c.rowid = f.rowid WHERE "
          "knowledge_chunks_fts MATCH ?" +
          std::to_string(n + 3) + " AND c.enabled = 1 AND " + base_filter("c.knowledge_base_id", 2, n) + " AND " +
          like;
  }
  sql += " ORDER BY c.updated_at DESC LIMIT ?" + std::to_string(n + 2);
  auto statement = TRY(connection.prepare(sql));
  TRY(statement.bind(1, "%" + query + "%"));
  if (!candidates.empty()) TRY(statement.bind(static_cast<int>(n + 3), candidates));
  return run_with_ids(statement, 2, ids, limit);
}

}  // namespace

// A chunk holding the query verbatim holds a word `w` with the folded query
// inside; the index keeps porter's stem of `w`, which is `w` with an end of
// suffixes changed. That end reaches into the query only as far as the
// query's last letters could be such an end, so the stem holds the query's
// start before them.
std::string stem_proof_start(std::string_view query) {
  std::string folded = words::fold(query);
  size_t end_start = folded.size() - (folded.empty() ? 0 : 1);
  while (end_start > 0 && porter_may_join(folded[end_start - 1], folded[end_start])) --end_start;
  folded.resize(end_start);
  return folded;
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  for (const auto& word : plan_query(text::trim_view(query)).words) tokens.push_back(phrase(word));
  return tokens;
}

std::string build_fts_query(std::string_view query) { return joined(plan_query(text::trim_view(query)).words, " OR "); }

std::string numbered_placeholders(int first, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "?" + std::to_string(first + static_cast<int>(i));
  }
  return out;
}

Result<std::vector<KnowledgeChunk>> search_local_chunks(const sqlite::Connection& connection, std::string_view query,
                                                        int64_t limit,
                                                        const std::vector<std::string>& knowledge_base_ids) {
  std::vector<std::string> ids = usable_ids(knowledge_base_ids);
  if (ids.empty()) return std::vector<KnowledgeChunk>{};
  if (limit < 0) limit = 0;
  std::string trimmed = text::trim(query);
  if (trimmed.empty()) return newest(connection, ids, limit);
  const QueryPlan plan = plan_query(trimmed);
  if (!TRY(index_is_current(connection))) {
    if (!plan.words.empty()) {
      auto found = TRY(ranked_by_old_index(connection, plan.words, ids, limit));
      if (!found.empty()) return found;
    }
    return substring(connection, trimmed, "", ids, limit);
  }
  if (!plan.words.empty()) {
    auto found = TRY(ranked_by_words(connection, plan.words, ids, limit));
    if (!found.empty()) return found;
  }
  if (auto terms = TRY(substring_terms(connection, trimmed))) {
    if (terms->empty()) return std::vector<KnowledgeChunk>{};
    return substring(connection, trimmed, *terms, ids, limit);
  }
  return substring(connection, trimmed, substring_candidates(trimmed, plan), ids, limit);
}

}  // namespace knowledge
