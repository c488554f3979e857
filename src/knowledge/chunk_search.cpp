// Local chunk search: newest chunks for a blank query, otherwise an FTS5
// match of the question's words ranked by bm25 with a substring match when
// that finds nothing.
#include "knowledge/chunk_search.h"

#include <charconv>
#include <string>
#include <unordered_set>

#include "knowledge/chunk_record.h"
#include "knowledge/stop_words.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/word_segmenter.h"

namespace knowledge {

namespace {

constexpr std::string_view kChunkSelect =
    "SELECT id, document_id, knowledge_base_id, title, content, original_content, source, page_number, "
    "chunk_index, enabled, created_at, updated_at FROM knowledge_chunks WHERE enabled = 1 ";

struct QueryPlan {
  std::vector<std::string> tokens;  // quoted, in query order
  /// A token came from a run of word characters with other characters on
  /// both sides inside the query. Words are cut out of a run by looking at
  /// the run alone, so any text holding the query verbatim holds that run
  /// whole and the index has its word: a full-text match that finds nothing
  /// proves the substring match would find nothing as well.
  bool proves_absence = false;
};

QueryPlan plan_query(std::string_view trimmed) {
  QueryPlan plan;
  std::unordered_set<std::string> seen;
  // "_" and "%" are wildcards of the substring match and can join runs.
  const bool has_wildcards = trimmed.find_first_of("%_") != std::string_view::npos;
  words::segment(trimmed, [&](const words::Word& word) {
    if (plan.tokens.size() >= kMaxQueryTokens) return;
    std::string folded(word.folded);
    if (is_stop_word(folded) || !seen.insert(folded).second) return;
    const bool interior = word.run_begin > 0 && word.run_end < trimmed.size();
    if (interior && !has_wildcards && words::folded_words(folded) == std::vector<std::string>{folded}) {
      plan.proves_absence = true;
    }
    plan.tokens.push_back("\"" + folded + "\"");
  });
  return plan;
}

std::string join_tokens(const std::vector<std::string>& tokens) {
  std::string expression;
  for (const auto& token : tokens) {
    if (!expression.empty()) expression += " OR ";
    expression += token;
  }
  return expression;
}

// to_chars, not to_string: the window's process runs under the user's
// locale, which may write a decimal comma into the SQL.
std::string rank_weights() {
  auto number = [](double value) {
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
  };
  return number(kTitleWeight) + ", " + number(kContentWeight) + ", " + number(kSourceWeight);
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

Result<std::vector<KnowledgeChunk>> newest(const sqlite::Connection& connection, const std::vector<std::string>& ids,
                                           int64_t limit) {
  const size_t n = ids.size();
  std::string sql = std::string(kChunkSelect) + "AND knowledge_base_id IN (" + numbered_placeholders(1, n) +
                    ") ORDER BY updated_at DESC LIMIT ?" + std::to_string(n + 1);
  auto statement = TRY(connection.prepare(sql));
  return run_with_ids(statement, 1, ids, limit);
}

Result<std::vector<KnowledgeChunk>> full_text(const sqlite::Connection& connection, const std::string& expression,
                                              const std::vector<std::string>& ids, int64_t limit) {
  const size_t n = ids.size();
  std::string sql =
      "SELECT c.id, c.document_id, c.knowledge_base_id, c.title, c.content, c.original_content, c.source, "
      "c.page_number, c.chunk_index, c.enabled, c.created_at, c.updated_at FROM knowledge_chunks_fts f "
      "JOIN knowledge_chunks c ON c.rowid = f.rowid WHERE knowledge_chunks_fts MATCH ?1 AND c.enabled = 1 "
      "AND c.knowledge_base_id IN (" +
      numbered_placeholders(2, n) + ") ORDER BY bm25(knowledge_chunks_fts, " + rank_weights() + ") LIMIT ?" + std::to_string(n + 2);
  auto statement = TRY(connection.prepare(sql));
  TRY(statement.bind(1, expression));
  return run_with_ids(statement, 2, ids, limit);
}

Result<std::vector<KnowledgeChunk>> substring(const sqlite::Connection& connection, const std::string& query,
                                              const std::vector<std::string>& ids, int64_t limit) {
  const size_t n = ids.size();
  std::string sql = std::string(kChunkSelect) + "AND knowledge_base_id IN (" + numbered_placeholders(2, n) +
                    ") AND (title LIKE ?1 OR content LIKE ?1 OR source LIKE ?1) ORDER BY updated_at DESC LIMIT ?" +
                    std::to_string(n + 2);
  auto statement = TRY(connection.prepare(sql));
  TRY(statement.bind(1, "%" + query + "%"));
  return run_with_ids(statement, 2, ids, limit);
}

}  // namespace

std::vector<std::string> query_tokens(std::string_view query) { return plan_query(text::trim_view(query)).tokens; }

std::string build_fts_query(std::string_view query) { return join_tokens(query_tokens(query)); }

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
  QueryPlan plan = plan_query(trimmed);
  if (!plan.tokens.empty()) {
    auto ranked = TRY(full_text(connection, join_tokens(plan.tokens), ids, limit));
    if (!ranked.empty()) return ranked;
    // Scanning every chunk's text is the slow part of a search; skip it
    // when its answer is known to be empty.
    if (plan.proves_absence) return ranked;
  }
  return substring(connection, trimmed, ids, limit);
}

}  // namespace knowledge
