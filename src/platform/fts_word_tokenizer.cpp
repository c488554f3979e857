// FTS5 glue for the word segmenter: one stateless tokenizer object, the
// character tokens of Chinese words, and the fts5_api handle fetched the
// documented way (a pointer bound to fts5()).
#include "platform/fts_word_tokenizer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <sqlite3.h>

#include "platform/text.h"
#include "platform/word_segmenter.h"

namespace sqlite {

namespace {

// FTS5 wants a non-null handle per table; the tokenizer keeps no state, so
// every table shares this one.
struct WordTokenizer {};
WordTokenizer shared_tokenizer;

// The one argument an index may declare names the version it was built
// with; any version is accepted, so an index of another version can still
// be read, dropped and rebuilt.
int create(void*, const char**, int arg_count, Fts5Tokenizer** out) {
  if (arg_count > 1) return SQLITE_ERROR;
  *out = reinterpret_cast<Fts5Tokenizer*>(&shared_tokenizer);
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

thread_local const PreparedTextSet* prepared_texts = nullptr;

// Helper threads of every prepare_texts call at once: several imports each
// asking for a thread per processor would only take turns on them.
std::atomic<unsigned> helpers_in_use{0};

/// Up to `wanted` helper threads within the process-wide budget (one per
/// processor, at most kMaxPrepareThreads); the caller gives them back.
unsigned take_helpers(unsigned wanted) {
  const unsigned budget = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxPrepareThreads);
  unsigned in_use = helpers_in_use.load();
  for (;;) {
    const unsigned granted = in_use >= budget ? 0 : std::min(wanted, budget - in_use);
    if (granted == 0) return 0;
    if (helpers_in_use.compare_exchange_weak(in_use, in_use + granted)) return granted;
  }
}

void give_back_helpers(unsigned granted) { helpers_in_use -= granted; }

/// The helper threads themselves: started as calls first need them (at most
/// kMaxPrepareThreads) and kept waiting for work for the rest of the
/// process. Starting a thread per helper per call cost more than cutting
/// the words of a small document, and each new thread's memory arena was
/// grown and given back again.
class HelperThreads {
 public:
  /// The one set of the process. Never destroyed: its threads wait on it
  /// while the process ends.
  static HelperThreads& shared() {
    static auto* threads = new HelperThreads();
    return *threads;
  }

  /// Queues `task` for a helper; false when no helper thread could be had.
  bool post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (tasks_.size() > waiting_ && started_ < kMaxPrepareThreads) {
      try {
        std::thread([this] { serve(); }).detach();
        ++started_;
      } catch (const std::system_error&) {
        // Fewer helpers: the ones there are (or the caller) do the work.
      }
    }
    if (started_ == 0) {
      tasks_.pop_back();
      return false;
    }
    wake_.notify_one();
    return true;
  }

 private:
  void serve() {
    pthread_setname_np(pthread_self(), "word-cutter");
    std::unique_lock lock(mutex_);
    for (;;) {
      ++waiting_;
      wake_.wait(lock, [&] { return !tasks_.empty(); });
      --waiting_;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  unsigned started_ = 0;
  size_t waiting_ = 0;  // threads waiting for a task
};

/// The work of one prepare_texts call as its helpers see it. A helper that
/// starts after the caller finished does nothing; the caller waits only for
/// the helpers already at work, since they use its state.
struct SharedWork {
  std::mutex mutex;
  std::condition_variable finished;
  const std::function<void()>* work = nullptr;  // null once the caller is done
  unsigned active = 0;

  void help() {
    const std::function<void()>* mine = nullptr;
    {
      std::lock_guard lock(mutex);
      if (work == nullptr) return;
      mine = work;
      ++active;
    }
    (*mine)();
    std::lock_guard lock(mutex);
    --active;
    finished.notify_all();
  }

  void close() {
    std::unique_lock lock(mutex);
    work = nullptr;
    finished.wait(lock, [&] { return active == 0; });
  }
};

/// Calls `emit(token, begin, end, colocated)` for every token the index
/// stores for `text`: each word, and after a word of several Chinese
/// characters, one character token per Han character of it.
template <class Emit>
void document_tokens(std::string_view text, Emit&& emit) {
  std::string token;
  words::segment(text, [&](const words::Word& word) {
    emit(word.folded, word.begin, word.end, false);
    if (!word.dictionary) return;
    std::string_view raw = text.substr(word.begin, word.end - word.begin);
    size_t pos = 0;
    size_t characters = 0;
    while (pos < raw.size() && characters < 2) {
      text::decode_at(raw, pos);
      ++characters;
    }
    // A one-character word is its own character token.
    if (characters < 2) return;
    pos = 0;
    while (pos < raw.size()) {
      const size_t start = pos;
      const char32_t c = text::decode_at(raw, pos);
      if (!is_han(c)) continue;
      token.assign(1, kCharTokenMarker);
      token.append(raw.substr(start, pos - start));
      emit(std::string_view(token), word.begin + start, word.begin + pos, true);
    }
  });
}

int tokenize(Fts5Tokenizer*, void* context, int flags, const char* text, int length,
             int (*token)(void*, int, const char*, int, int, int)) {
  if (length <= 0) return SQLITE_OK;
  const std::string_view whole(text, static_cast<size_t>(length));
  if ((flags & FTS5_TOKENIZE_QUERY) != 0 && whole.front() == kCharTokenMarker) {
    return token(context, 0, text, length, 0, length);
  }
  const bool document = (flags & FTS5_TOKENIZE_DOCUMENT) != 0;
  if (document && prepared_texts != nullptr) {
    if (const PreparedText* prepared = prepared_texts->find(whole)) {
      for (const auto& word : prepared->tokens) {
        const std::string_view folded = prepared->folded_of(word);
        int rc = token(context, word.colocated ? FTS5_TOKEN_COLOCATED : 0, folded.data(),
                       static_cast<int>(folded.size()), word.begin, word.end);
        if (rc != SQLITE_OK) return rc;
      }
      return SQLITE_OK;
    }
  }
  int rc = SQLITE_OK;
  try {
    auto emit = [&](std::string_view folded, size_t begin, size_t end, bool colocated) {
      if (rc != SQLITE_OK) return;
      rc = token(context, colocated ? FTS5_TOKEN_COLOCATED : 0, folded.data(), static_cast<int>(folded.size()),
                 static_cast<int>(begin), static_cast<int>(end));
    };
    if (document) {
      document_tokens(whole, emit);
    } else {
      words::segment(whole, [&](const words::Word& word) { emit(word.folded, word.begin, word.end, false); });
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    return SQLITE_ERROR;
  }
  return rc;
}

}  // namespace

fts5_api* fts5_api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &statement, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(statement, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(statement);
  }
  sqlite3_finalize(statement);
  return api;
}

std::string word_index_version() { return words::segmenter_version() + "_han1"; }

std::string char_token(std::string_view character) { return std::string(1, kCharTokenMarker) + std::string(character); }

bool is_han(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x3134F);
}

PreparedText prepare_text(std::string_view text) {
  PreparedText prepared;
  prepared.text = text;
  prepared.folded.reserve(text.size());
  document_tokens(text, [&](std::string_view folded, size_t begin, size_t end, bool colocated) {
    prepared.tokens.push_back({static_cast<uint32_t>(prepared.folded.size()), static_cast<uint32_t>(folded.size()),
                               static_cast<int>(begin), static_cast<int>(end), colocated});
    prepared.folded.append(folded);
  });
  return prepared;
}

size_t PreparedTextSet::key(std::string_view text) {
  // The length and both ends tell nearly every pair of texts apart without
  // hashing whole chunks; equal keys are compared in full.
  constexpr size_t kEnd = 48;
  const std::hash<std::string_view> hash;
  size_t key = text.size();
  key ^= hash(text.substr(0, kEnd)) + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2);
  if (text.size() > kEnd) key ^= hash(text.substr(text.size() - kEnd)) + 0x9e3779b97f4a7c15ull + (key << 6) + (key >> 2);
  return key;
}

void PreparedTextSet::add(PreparedText prepared) {
  if (contains(prepared.text)) return;
  const size_t k = key(prepared.text);
  texts_.emplace(k, std::move(prepared));
}

void PreparedTextSet::absorb(PreparedTextSet&& other) {
  texts_.merge(other.texts_);
  other.texts_.clear();
}

const PreparedText* PreparedTextSet::find(std::string_view text) const {
  auto [first, last] = texts_.equal_range(key(text));
  for (auto it = first; it != last; ++it) {
    if (it->second.text == text) return &it->second;
  }
  return nullptr;
}

PreparedTextSet prepare_texts(const std::vector<std::string_view>& texts, unsigned threads) {
  std::vector<std::string_view> distinct;
  {
    std::unordered_set<std::string_view> seen;
    for (std::string_view text : texts) {
      if (seen.insert(text).second) distinct.push_back(text);
    }
  }
  std::vector<PreparedText> prepared(distinct.size());
  std::vector<char> done(distinct.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < distinct.size(); i = next++) {
      try {
        prepared[i] = prepare_text(distinct[i]);
        done[i] = 1;
      } catch (...) {
        // Left out: FTS5 segments it again when it meets it.
      }
    }
  };
  if (threads == 0) threads = std::thread::hardware_concurrency();
  threads = std::clamp(threads, 1u, kMaxPrepareThreads);
  const unsigned wanted = static_cast<unsigned>(std::min<size_t>(threads - 1, distinct.size() > 0 ? distinct.size() - 1 : 0));
  const unsigned granted = take_helpers(wanted);
  if (granted > 0) {
    const std::function<void()> shared_work = work;
    auto helpers = std::make_shared<SharedWork>();
    helpers->work = &shared_work;
    // However this block is left, no helper uses its state afterwards.
    struct Close {
      SharedWork& helpers;
      unsigned granted;
      ~Close() {
        helpers.close();
        give_back_helpers(granted);
      }
    } close{*helpers, granted};
    for (unsigned i = 0; i < granted; ++i) {
      if (!HelperThreads::shared().post([helpers] { helpers->help(); })) break;
    }
    work();
  } else {
    work();
  }
  PreparedTextSet set;
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (done[i]) set.add(std::move(prepared[i]));
  }
  return set;
}

PreparedTextsScope::PreparedTextsScope(const PreparedTextSet* texts) : previous_(prepared_texts) {
  prepared_texts = texts;
}

PreparedTextsScope::~PreparedTextsScope() { prepared_texts = previous_; }

Result<std::vector<std::string>> query_tokens_of(sqlite3* db, const std::vector<std::string>& arguments,
                                                 std::string_view text) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr || api->iVersion < 2) return fail("this SQLite library has no usable FTS5");
  if (arguments.empty()) return fail("no tokenizer named");
  void* user_data = nullptr;
  fts5_tokenizer methods{};
  if (api->xFindTokenizer(api, arguments[0].c_str(), &user_data, &methods) != SQLITE_OK) {
    return fail("no tokenizer " + arguments[0]);
  }
  std::vector<const char*> rest;
  for (size_t i = 1; i < arguments.size(); ++i) rest.push_back(arguments[i].c_str());
  Fts5Tokenizer* tokenizer = nullptr;
  int rc = methods.xCreate(user_data, rest.data(), static_cast<int>(rest.size()), &tokenizer);
  if (rc != SQLITE_OK) return fail(std::string("the tokenizer refused its arguments: ") + sqlite3_errstr(rc));
  std::vector<std::string> tokens;
  rc = methods.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()),
                         [](void* context, int, const char* token, int length, int, int) {
                           try {
                             static_cast<std::vector<std::string>*>(context)->emplace_back(token, length);
                             return SQLITE_OK;
                           } catch (...) {
                             return SQLITE_NOMEM;
                           }
                         });
  methods.xDelete(tokenizer);
  if (rc != SQLITE_OK) return fail(std::string("tokenizing failed: ") + sqlite3_errstr(rc));
  return tokens;
}

Status register_word_tokenizer(sqlite3* db) {
  fts5_api* api = fts5_api_of(db);
  if (api == nullptr || api->iVersion < 2) return fail("this SQLite library has no usable FTS5");
  fts5_tokenizer methods{create, destroy, tokenize};
  int rc = api->xCreateTokenizer(api, kWordTokenizerName, nullptr, &methods, nullptr);
  if (rc != SQLITE_OK) return fail(std::string("registering the word tokenizer failed: ") + sqlite3_errstr(rc));
  return {};
}

}  // namespace sqlite
