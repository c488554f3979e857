// The knowledge lists on a store of realistic size: one large base of N
// documents with ten chunks of about a thousand characters each, beside the
// default base and three small ones. The base list is what the Knowledge and
// Agents pages ask for when they open and after every import; the document
// list is what the page shows for one base.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "db/database.h"
#include "knowledge/base_commands.h"
#include "knowledge/document_commands.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace {

namespace fs = std::filesystem;

constexpr int kChunksPerDocument = 10;

class Store {
 public:
  explicit Store(int64_t documents) : dir_(fs::temp_directory_path() / ids::new_prefixed_id("veltrin_bench")) {
    fs::create_directories(dir_);
    auto opened = db::open_database(dir_ / "veltrin.db");
    if (!opened.ok()) {
      error_ = opened.error();
      return;
    }
    if (auto filled = fill(opened.value(), documents); !filled.ok()) {
      error_ = filled.error();
      return;
    }
    *state_.db.lock().value() = std::move(opened).value();
    state_.db_file = dir_ / "veltrin.db";
    state_.db_path = paths::display(state_.db_file);
  }
  ~Store() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  AppState& state() { return state_; }
  const std::string& error() const { return error_; }

 private:
  static Status fill(const sqlite::Connection& db, int64_t documents) {
    auto transaction = TRY(sqlite::Transaction::begin(db));
    auto base = TRY(db.prepare(
        "INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?1, ?2, '', 1, ?3)"));
    auto document = TRY(db.prepare(
        "INSERT INTO knowledge_documents (id, knowledge_base_id, title, file_name, file_path, file_type, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, 'notes.txt', '', 'txt', 1, ?4)"));
    auto chunk = TRY(db.prepare(
        "INSERT INTO knowledge_chunks (id, document_id, knowledge_base_id, title, content, original_content, "
        "chunk_index, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6, 1, 1)"));
    std::string body;
    while (body.size() < 1000) body += "A paragraph of ordinary prose about the project and its plans. ";

    auto add_documents = [&](const std::string& base_id, int64_t count) -> Status {
      for (int64_t d = 0; d < count; ++d) {
        const std::string document_id = ids::new_prefixed_id("doc");
        document.reset();
        TRY(document.bind_all(document_id, base_id, "Document " + std::to_string(d), d));
        TRY(document.run());
        for (int c = 0; c < kChunksPerDocument; ++c) {
          chunk.reset();
          TRY(chunk.bind_all(ids::new_prefixed_id("chunk"), document_id, base_id, "Document " + std::to_string(d),
                             body + std::to_string(d * kChunksPerDocument + c), c));
          TRY(chunk.run());
        }
      }
      return {};
    };
    const std::map<std::string, int64_t> bases = {{"kb_large", documents}, {"kb_a", 5}, {"kb_b", 1}, {"kb_c", 0}};
    int64_t updated = 10;
    for (const auto& [id, count] : bases) {
      base.reset();
      TRY(base.bind_all(id, id, ++updated));
      TRY(base.run());
      TRY(add_documents(id, count));
    }
    TRY(add_documents("kb_default", 2));
    return transaction.commit();
  }

  fs::path dir_;
  AppState state_;
  std::string error_;
};

/// One store per size for the whole run: the benchmark library calls each
/// function several times, and filling the larger store takes a while.
Store& store_of(int64_t documents) {
  static std::map<int64_t, std::unique_ptr<Store>> stores;
  auto& store = stores[documents];
  if (!store) store = std::make_unique<Store>(documents);
  return *store;
}

void BM_ListKnowledgeBases(benchmark::State& state) {
  Store& store = store_of(state.range(0));
  if (!store.error().empty()) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto listed = knowledge::list_knowledge_bases(store.state());
    if (!listed.ok()) {
      state.SkipWithError(listed.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.counters["documents"] = static_cast<double>(state.range(0));
  state.counters["chunks"] = static_cast<double>(state.range(0) * kChunksPerDocument);
}
BENCHMARK(BM_ListKnowledgeBases)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The document list of the large base, which the page asks for when it
// opens that base.
void BM_ListLargeBaseDocuments(benchmark::State& state) {
  Store& store = store_of(state.range(0));
  if (!store.error().empty()) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto listed = knowledge::list_knowledge_documents(store.state(), "kb_large");
    if (!listed.ok()) {
      state.SkipWithError(listed.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.counters["documents"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_ListLargeBaseDocuments)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
