// Start-up cost of opening the database: the fast path on a fully migrated
// file (every start), and the first run that creates, migrates and seeds it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "db/database.h"
#include "platform/ids.h"

namespace {

// Times db::open_database on a file in a uniquely named temp folder that is removed with the
// object. One benchmark reopens a file that an untimed first call has prepared, the other deletes
// the file before each timed open, so every pass pays for creation.
class ScratchFile {
 public:
  ScratchFile() : dir_(std::filesystem::temp_directory_path() / ids::new_prefixed_id("veltrin_bench")) {
    std::filesystem::create_directories(dir_);
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path file() const { return dir_ / "veltrin.db"; }

 private:
  std::filesystem::path dir_;
};

void BM_OpenMigratedDatabase(benchmark::State& state) {
  ScratchFile scratch;
  // `first` is gone once this if statement ends, so the timed opens don't run beside a connection
  // left from set-up.
  if (auto first = db::open_database(scratch.file()); !first.ok()) {
    state.SkipWithError(first.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto connection = db::open_database(scratch.file());
    if (!connection.ok()) {
      state.SkipWithError(connection.error().c_str());
      break;
    }
    // The connection is destroyed at the end of each pass, so closing it is timed too.
    benchmark::DoNotOptimize(connection);
  }
}
BENCHMARK(BM_OpenMigratedDatabase)->Unit(benchmark::kMillisecond);

void BM_OpenNewDatabase(benchmark::State& state) {
  ScratchFile scratch;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(scratch.file());
    state.ResumeTiming();
    auto connection = db::open_database(scratch.file());
    if (!connection.ok()) {
      state.SkipWithError(connection.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(connection);
  }
}
// The fixed count keeps the library from choosing its own number of passes.
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
