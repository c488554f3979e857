// Word counts of the chunk index, kept per database file and checked against
// the index's structure record before each use.
#include "knowledge/index_word_counts.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/sqlite.h"

namespace knowledge {

namespace {

// FTS5 keeps its totals (rows, then tokens per column) in the row of id 1
// of its data table and the list of its segments in the row of id 10; a
// commit that changes the index rewrites the latter.
constexpr int64_t kAveragesRow = 1;
constexpr int64_t kStructureRow = 10;

struct FileCounts {
  std::string structure;
  int64_t rows = 0;
  std::unordered_map<std::string, int64_t> words;
};

std::mutex counts_mutex;
std::map<std::string, FileCounts>& kept_counts() {
  static std::map<std::string, FileCounts> counts;
  return counts;
}

/// SQLite's variable-length integer (as FTS5 writes its records); zero for
/// a record cut short.
uint64_t read_varint(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 9; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (i == 8) return (value << 8) | b;
    value = (value << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return value;
  }
  return 0;
}

struct IndexState {
  std::string structure;
  int64_t rows = 0;
};

Result<IndexState> index_state(const sqlite::Connection& connection) {
  auto statement =
      TRY(connection.prepare("SELECT id, block FROM knowledge_chunks_fts_data WHERE id IN (?1, ?2)"));
  TRY(statement.bind_all(kAveragesRow, kStructureRow));
  IndexState state;
  while (TRY(statement.step())) {
    std::string block = statement.column_text(1);
    if (statement.column_int(0) == kAveragesRow) {
      state.rows = static_cast<int64_t>(read_varint(block));
    } else {
      state.structure = std::move(block);
    }
  }
  return state;
}

Result<int64_t> rows_holding(const sqlite::Connection& connection, const std::string& word) {
  return connection.query_int(
      "SELECT count(*) FROM knowledge_chunks_fts WHERE knowledge_chunks_fts MATCH ?1", "\"" + word + "\"");
}

}  // namespace

Result<WordCounts> count_index_words(const sqlite::Connection& connection, const std::vector<std::string>& words) {
  const IndexState state = TRY(index_state(connection));
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  // An unnamed (in-memory or temporary) database has no file to keep counts for.
  const std::string file = name != nullptr ? name : "";
  WordCounts out;
  out.rows = state.rows;
  out.rows_with.assign(words.size(), -1);
  if (!file.empty()) {
    std::lock_guard lock(counts_mutex);
    FileCounts& kept = kept_counts()[file];
    if (kept.structure != state.structure || kept.rows != state.rows) {
      kept = FileCounts{state.structure, state.rows, {}};
    }
    for (size_t i = 0; i < words.size(); ++i) {
      auto found = kept.words.find(words[i]);
      if (found != kept.words.end()) out.rows_with[i] = found->second;
    }
  }
  for (size_t i = 0; i < words.size(); ++i) {
    if (out.rows_with[i] < 0) out.rows_with[i] = TRY(rows_holding(connection, words[i]));
  }
  if (!file.empty()) {
    std::lock_guard lock(counts_mutex);
    FileCounts& kept = kept_counts()[file];
    // Counts taken while another thread saw a newer index are not kept.
    if (kept.structure == state.structure && kept.rows == state.rows) {
      if (kept.words.size() + words.size() > kMaxKeptWordCounts) kept.words.clear();
      for (size_t i = 0; i < words.size(); ++i) kept.words[words[i]] = out.rows_with[i];
    }
  }
  return out;
}

}  // namespace knowledge
