// Throughput of the document import on plain-text files, the whole path of
// one import: the file check, extraction, chunking, the archive copy and the
// transaction that stores the document with its chunks (full-text index
// included). Reports chunks per second over a batch of files of ordinary
// prose with headings, the shape of notes and manuals.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/database.h"
#include "knowledge/document_import.h"
#include "platform/ids.h"

namespace {

namespace fs = std::filesystem;

/// A text of `sections` headed sections, each of a few paragraphs with
/// varied words, so the full-text index sees a realistic vocabulary.
std::string prose(int file, int sections) {
  static const char* words[] = {"archive", "budget", "customer", "delivery", "estimate", "feature", "growth",
                                "holiday", "invoice", "journey", "kitchen", "license", "meeting", "network",
                                "office", "project", "quarter", "report", "schedule", "travel", "update",
                                "vendor", "warehouse", "year", "zone", "季度", "报告", "客户"};
  constexpr size_t kWords = sizeof(words) / sizeof(words[0]);
  std::string text;
  uint32_t state = 2166136261u ^ static_cast<uint32_t>(file);
  for (int s = 0; s < sections; ++s) {
    text += "## Section " + std::to_string(s + 1) + "\n\n";
    for (int p = 0; p < 4; ++p) {
      for (int w = 0; w < 70; ++w) {
        state = state * 1664525u + 1013904223u;
        text += words[(state >> 16) % kWords];
        text += (w % 12 == 11) ? ". " : " ";
      }
      text += "\n\n";
    }
  }
  return text;
}

void BM_ImportPlainText(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int sections = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / ids::new_prefixed_id("veltrin_bench");
  fs::create_directories(dir / "in");
  // The program keeps its shared connection open for its whole run; without
  // one, every import's connection would be the last to close and would
  // fold the whole write-ahead log back into the file each time.
  auto shared = db::open_database(dir / "veltrin.db");
  if (!shared.ok()) {
    state.SkipWithError(shared.error().c_str());
    return;
  }
  std::vector<fs::path> inputs;
  for (int f = 0; f < files; ++f) {
    inputs.push_back(dir / "in" / ("notes-" + std::to_string(f) + ".md"));
    std::ofstream(inputs.back()) << prose(f, sections);
  }

  int64_t chunks = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& input : inputs) {
      knowledge::import_doc::ImportRequest request;
      request.file = input;
      request.knowledge_base_id = "kb_default";
      request.database_file = dir / "veltrin.db";
      request.data_dir = dir;
      auto imported = knowledge::import_doc::import_file(request);
      if (!imported.ok()) {
        state.SkipWithError(imported.error().c_str());
        break;
      }
      chunks += imported->chunk_count;
      bytes += static_cast<int64_t>(fs::file_size(input));
    }
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(bytes);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
// 40 files of 25 sections (about 50 KB and 50 chunks each), and 4 large
// files of 400 sections (about 0.8 MB and 800 chunks each).
BENCHMARK(BM_ImportPlainText)
    ->Args({40, 25})
    ->Args({4, 400})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
