// Local chunk search: newest chunks for a blank query, otherwise an FTS5
// match ranked by bm25 with a substring match when that finds nothing.
#include "knowledge/chunk_search.h"

#include <string>

#include "knowledge/chunk_record.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace knowledge {

namespace {

constexpr std::string_view kChunkSelect =
    "SELECT id, document_id, knowledge_base_id, title, content, original_content, source, page_number, "
    "chunk_index, enabled, created_at, updated_at FROM knowledge_chunks WHERE enabled = 1 ";

bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_separator(char32_t c) { return text::is_unicode_whitespace(c) || is_ascii_punctuation(c); }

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
      numbered_placeholders(2, n) + ") ORDER BY bm25(knowledge_chunks_fts) LIMIT ?" + std::to_string(n + 2);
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

std::vector<std::string> query_tokens(std::string_view query) {
  std::string_view trimmed = text::trim_view(query);
  std::vector<std::string> tokens;
  size_t start = 0;
  size_t pos = 0;
  auto flush = [&](size_t end) {
    if (end > start && tokens.size() < kMaxQueryTokens) tokens.push_back("\"" + std::string(trimmed.substr(start, end - start)) + "\"");
  };
  while (pos < trimmed.size()) {
    size_t here = pos;
    char32_t c = text::decode_at(trimmed, pos);
    if (!is_separator(c)) continue;
    flush(here);
    start = pos;
  }
  flush(trimmed.size());
  return tokens;
}

std::string build_fts_query(std::string_view query) {
  std::string expression;
  for (const auto& token : query_tokens(query)) {
    if (!expression.empty()) expression += " OR ";
    expression += token;
  }
  return expression;
}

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
  std::string expression = build_fts_query(trimmed);
  if (!expression.empty()) {
    auto ranked = TRY(full_text(connection, expression, ids, limit));
    if (!ranked.empty()) return ranked;
  }
  return substring(connection, trimmed, ids, limit);
}

}  // namespace knowledge
