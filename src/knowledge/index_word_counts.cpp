// Word counts of the chunk index, kept per database file and checked against
// the index's structure record before each use.
#include "knowledge/index_word_counts.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/fts_word_tokenizer.h"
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

struct KeptCounts {
  std::mutex mutex;
  std::map<std::string, FileCounts> by_file;
};

// Never destroyed, the lock with the map it guards: a command may still be
// counting on its own thread while the program exits.
KeptCounts& kept_counts() {
  static auto* kept = new KeptCounts;
  return *kept;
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

// Leaf pages of a segment are the rows of the data table whose id holds
// the segment's number from bit 37 up, a zero doclist-index bit (36) and
// height (31-35), and the page number below.
constexpr int64_t kSegmentShift = 37;
constexpr int64_t kNotLeafBits = (int64_t{1} << kSegmentShift) - (int64_t{1} << 31);

// Every term of the main index starts with this byte (prefix indexes use
// others); the rest is the token.
constexpr char kMainIndexPrefix = '0';

/// Reads one varint at `at` within [at, end); 0 bytes when cut short.
size_t varint_at(const unsigned char* at, const unsigned char* end, uint64_t& value) {
  value = 0;
  for (size_t i = 0; at + i < end && i < 9; ++i) {
    if (i == 8) {
      value = (value << 8) | at[i];
      return 9;
    }
    value = (value << 7) | (at[i] & 0x7F);
    if ((at[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

/// Calls `add` for every term on one leaf page. A page starts with two
/// big-endian 16-bit fields, the second the offset of its footer; the
/// footer holds the offset of each term on the page (each after the first
/// as a difference), and each term but the page's first is written as the
/// bytes it shares with the one before and the bytes that follow.
template <class Add>
bool terms_of_leaf(const unsigned char* page, size_t size, std::string& term, Add&& add) {
  if (size < 4) return false;
  const size_t footer = (static_cast<size_t>(page[2]) << 8) | page[3];
  if (footer < 4 || footer > size) return false;
  const unsigned char* index = page + footer;
  const unsigned char* end = page + size;
  const unsigned char* body_end = page + footer;
  size_t offset = 0;
  bool first = true;
  while (index < end) {
    uint64_t delta = 0;
    size_t read = varint_at(index, end, delta);
    if (read == 0) return false;
    index += read;
    offset += delta;
    if (offset < 4 || offset >= footer) return false;
    const unsigned char* at = page + offset;
    uint64_t shared = 0;
    if (!first) {
      read = varint_at(at, body_end, shared);
      if (read == 0) return false;
      at += read;
    }
    uint64_t fresh = 0;
    read = varint_at(at, body_end, fresh);
    if (read == 0) return false;
    at += read;
    if (shared > term.size() || fresh > static_cast<uint64_t>(body_end - at)) return false;
    term.resize(shared);
    term.append(reinterpret_cast<const char*>(at), fresh);
    add(term);
    first = false;
  }
  return true;
}

struct Vocabulary {
  std::string structure;
  int64_t rows = -1;
  /// Every term, each between two '\n' (the first byte is one too): a
  /// part is found with one pass over the bytes.
  std::string terms;
};

Result<Vocabulary> read_vocabulary(const sqlite::Connection& connection) {
  // One read transaction for the structure and the pages it names.
  TRY(connection.exec_batch("SAVEPOINT index_vocabulary"));
  struct Release {
    const sqlite::Connection& connection;
    ~Release() { (void)connection.exec_batch("RELEASE index_vocabulary"); }
  } release{connection};
  Vocabulary vocabulary;
  const IndexState state = TRY(index_state(connection));
  vocabulary.structure = state.structure;
  vocabulary.rows = state.rows;
  auto statement = TRY(connection.prepare("SELECT id, block FROM knowledge_chunks_fts_data WHERE id >= ?1"));
  TRY(statement.bind(1, int64_t{1} << kSegmentShift));
  std::vector<std::string> terms;
  std::string term;
  bool well_formed = true;
  while (TRY(statement.step())) {
    if ((statement.column_int(0) & kNotLeafBits) != 0) continue;
    const std::string_view block = statement.column_blob(1);
    const auto* page = reinterpret_cast<const unsigned char*>(block.data());
    const size_t size = block.size();
    term.clear();
    well_formed = terms_of_leaf(page, size, term, [&](const std::string& found) {
      if (found.size() < 2 || found[0] != kMainIndexPrefix || found[1] == sqlite::kCharTokenMarker) return;
      terms.emplace_back(found, 1);
    }) && well_formed;
    if (!well_formed) break;
  }
  if (!well_formed) return fail("a page of the full-text index is not laid out as expected");
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  vocabulary.terms.reserve(terms.size() * 12 + 1);
  vocabulary.terms.push_back('\n');
  for (const auto& one : terms) {
    vocabulary.terms += one;
    vocabulary.terms.push_back('\n');
  }
  return vocabulary;
}

/// The vocabulary kept for one file, and whether it is being read.
struct KeptVocabulary {
  std::shared_ptr<const Vocabulary> vocabulary;
  bool reading = false;
};

struct KeptVocabularies {
  std::mutex mutex;
  std::condition_variable read;
  std::map<std::string, KeptVocabulary> by_file;
};

// Never destroyed, the lock and the signal with the map they guard: a
// warm-up thread may still be reading, and then lock and signal them, while
// the program exits.
KeptVocabularies& kept_vocabularies() {
  static auto* kept = new KeptVocabularies;
  return *kept;
}

bool matches(const std::shared_ptr<const Vocabulary>& vocabulary, const IndexState& state) {
  return vocabulary && vocabulary->structure == state.structure && vocabulary->rows == state.rows;
}

std::string file_of(const sqlite::Connection& connection) {
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  return name != nullptr ? name : "";
}

/// Keeps `read` for `file` (unless a newer one is kept) and ends its reading.
void keep_read(const std::string& file, std::shared_ptr<const Vocabulary> read) {
  KeptVocabularies& vocabularies = kept_vocabularies();
  {
    std::lock_guard lock(vocabularies.mutex);
    KeptVocabulary& kept = vocabularies.by_file[file];
    if (read) kept.vocabulary = std::move(read);
    kept.reading = false;
  }
  vocabularies.read.notify_all();
}

/// Starts reading the vocabulary of `file` on a helper thread when the one
/// kept is not that of the index in `state` and no read is under way: a
/// question that needs it then rarely waits.
void warm_vocabulary(const std::string& file, const IndexState& state) {
  {
    KeptVocabularies& vocabularies = kept_vocabularies();
    std::lock_guard lock(vocabularies.mutex);
    KeptVocabulary& kept = vocabularies.by_file[file];
    if (kept.reading || matches(kept.vocabulary, state)) return;
    kept.reading = true;
  }
  try {
    std::thread([file] {
      std::shared_ptr<const Vocabulary> read;
      sqlite::OpenOptions options;
      options.read_only = true;
      auto connection = sqlite::Connection::open(file, options);
      if (connection.ok()) {
        auto vocabulary = read_vocabulary(*connection);
        if (vocabulary.ok()) read = std::make_shared<const Vocabulary>(std::move(vocabulary.value()));
      }
      keep_read(file, std::move(read));
    }).detach();
  } catch (...) {
    keep_read(file, nullptr);
  }
}

/// The vocabulary of the index as it is now: the kept one while the index
/// is unchanged, else the one being read when it turns out current, else
/// read here (and kept, for a file).
Result<std::shared_ptr<const Vocabulary>> current_vocabulary(const sqlite::Connection& connection) {
  const std::string file = file_of(connection);
  if (file.empty()) return std::make_shared<const Vocabulary>(TRY(read_vocabulary(connection)));
  const IndexState state = TRY(index_state(connection));
  {
    KeptVocabularies& vocabularies = kept_vocabularies();
    std::unique_lock lock(vocabularies.mutex);
    KeptVocabulary& kept = vocabularies.by_file[file];
    vocabularies.read.wait(lock, [&] { return !kept.reading; });
    if (matches(kept.vocabulary, state)) return kept.vocabulary;
    kept.reading = true;
  }
  auto read = read_vocabulary(connection);
  if (!read.ok()) {
    keep_read(file, nullptr);
    return fail(read.error());
  }
  auto vocabulary = std::make_shared<const Vocabulary>(std::move(read.value()));
  keep_read(file, vocabulary);
  return vocabulary;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> index_terms_containing(const sqlite::Connection& connection,
                                                                       std::string_view piece, size_t max_terms) {
  std::vector<std::string> found;
  if (piece.empty() || piece.find('\n') != std::string_view::npos) return std::optional{found};
  const std::shared_ptr<const Vocabulary> vocabulary = TRY(current_vocabulary(connection));
  const std::string_view terms = vocabulary->terms;
  size_t at = 0;
  while ((at = terms.find(piece, at)) != std::string_view::npos) {
    const size_t begin = terms.rfind('\n', at) + 1;
    const size_t end = terms.find('\n', at + piece.size());
    if (found.size() == max_terms) return std::optional<std::vector<std::string>>{};
    found.emplace_back(terms.substr(begin, end - begin));
    at = end;
  }
  return std::optional{found};
}

Result<WordCounts> count_index_words(const sqlite::Connection& connection, const std::vector<std::string>& words) {
  const IndexState state = TRY(index_state(connection));
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  // An unnamed (in-memory or temporary) database has no file to keep counts for.
  const std::string file = name != nullptr ? name : "";
  WordCounts out;
  out.rows = state.rows;
  out.rows_with.assign(words.size(), -1);
  if (!file.empty()) warm_vocabulary(file, state);
  if (!file.empty()) {
    std::lock_guard lock(kept_counts().mutex);
    FileCounts& kept = kept_counts().by_file[file];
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
    std::lock_guard lock(kept_counts().mutex);
    FileCounts& kept = kept_counts().by_file[file];
    // Counts taken while another thread saw a newer index are not kept.
    if (kept.structure == state.structure && kept.rows == state.rows) {
      if (kept.words.size() + words.size() > kMaxKeptWordCounts) kept.words.clear();
      for (size_t i = 0; i < words.size(); ++i) kept.words[words[i]] = out.rows_with[i];
    }
  }
  return out;
}

}  // namespace knowledge
