// FTS5 glue for the word segmenter: one stateless tokenizer object, and the
// fts5_api handle fetched the documented way (a pointer bound to fts5()).
#include "platform/fts_word_tokenizer.h"

#include <new>
#include <string>

#include <sqlite3.h>

#include "platform/word_segmenter.h"

namespace sqlite {

namespace {

// FTS5 wants a non-null handle per table; the tokenizer keeps no state, so
// every table shares this one.
struct WordTokenizer {};
WordTokenizer shared_tokenizer;

// The one argument an index may declare names the segmenter version it was
// built with; any version is accepted, so an index of another version can
// still be read, dropped and rebuilt.
int create(void*, const char**, int arg_count, Fts5Tokenizer** out) {
  if (arg_count > 1) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(&shared_tokenizer);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

thread_local const std::vector<PreparedText>* prepared_texts = nullptr;

const PreparedText* prepared_for(std::string_view text) {
  if (prepared_texts == nullptr) return nullptr;
  for (const auto& prepared : *prepared_texts) {
    if (prepared.text.size() == text.size() && prepared.text == text) return &prepared;
  }
  return nullptr;
}

int tokenize(Fts5Tokenizer*, void* context, int, const char* text, int length,
             int (*token)(void*, int, const char*, int, int, int)) {
  if (length <= 0) return SQLITE_OK;
  if (const PreparedText* prepared = prepared_for(std::string_view(text, static_cast<size_t>(length)))) {
    for (const auto& word : prepared->tokens) {
      int rc = token(context, 0, word.folded.data(), static_cast<int>(word.folded.size()), word.begin, word.end);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  int rc = SQLITE_OK;
  try {
    words::segment(std::string_view(text, static_cast<size_t>(length)), [&](const words::Word& word) {
      if (rc != SQLITE_OK) return;
      rc = token(context, 0, word.folded.data(), static_cast<int>(word.folded.size()), static_cast<int>(word.begin),
                 static_cast<int>(word.end));
    });
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
  return rc;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

}  // namespace

PreparedText prepare_text(std::string_view text) {
  PreparedText prepared{text, {}};
  words::segment(text, [&](const words::Word& word) {
    prepared.tokens.push_back({std::string(word.folded), static_cast<int>(word.begin), static_cast<int>(word.end)});
  });
  return prepared;
}

PreparedTextsScope::PreparedTextsScope(const std::vector<PreparedText>* texts) : previous_(prepared_texts) {
  prepared_texts = texts;
}

PreparedTextsScope::~PreparedTextsScope() { prepared_texts = previous_; }

Status register_word_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr || api->iVersion < 2) return fail("this SQLite library has no usable FTS5");
  fts5_tokenizer methods{create, destroy, tokenize};
  int rc = api->xCreateTokenizer(api, kWordTokenizerName, nullptr, &methods, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("registering the word tokenizer failed: ") + sqlite3_errstr(rc));
  return {};
}

}  // namespace sqlite
