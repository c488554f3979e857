// What keeping a workspace's repositories costs a run and a file tool's
// write: the look before a run or a write (kept_paths: every entry of the
// workspace looked at for repositories, their settings read, the
// configured servers' loads resolved) and the look after a run
// (settle_made_repositories), in a workspace of many small folders with a
// few repositories, as a project with its packages installed is.
//
// Usage: bench_kept_search [folders] [files per folder] [runs] (default
// 10000 folders of 10 files, 20 runs). Prints the entries and the median
// and 90th percentile in milliseconds of each look, with the file system's
// caches warm.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "skills/kept_paths.h"
#include "skills/made_repositories.h"
#include "support/temp_dir.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int files = argc > 2 ? std::atoi(argv[2]) : 10;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 20;
  support::TempDir dir("kept-search", support::Under::OutsideTmp);
  const fs::path ws = fs::canonical(dir.path());
  // node_modules-like: folders of packages, each with a few files, three
  // levels deep; a repository at the top and two nested.
  for (int i = 0; i < folders; ++i) {
    const fs::path folder = ws / "node_modules" / ("p" + std::to_string(i % 100)) / ("m" + std::to_string(i));
    fs::create_directories(folder);
    for (int j = 0; j < files; ++j) std::ofstream(folder / ("f" + std::to_string(j) + ".js")) << "x";
  }
  for (const char* repo : {".git", "a/.git", "b/c/.git"}) {
    fs::create_directories(ws / repo / "hooks");
    std::ofstream(ws / repo / "config") << "[core]\n\trepositoryformatversion = 0\n";
    std::ofstream(ws / repo / "HEAD") << "ref: refs/heads/main\n";
  }
  const auto kept = skills::execution::kept_paths(ws);
  const size_t entries = static_cast<size_t>(folders) * static_cast<size_t>(files + 1) + 100;
  std::printf("workspace of about %zu entries, %zu repositories found\n", entries, kept.repositories.size());

  std::vector<double> before;
  std::vector<double> after;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    const auto look = skills::execution::kept_paths(ws);
    before.push_back(bench::ms_since(start));
    start = std::chrono::steady_clock::now();
    (void)skills::execution::settle_made_repositories(ws, look.repositories, look.paths, false);
    after.push_back(bench::ms_since(start));
  }
  for (const auto& [name, times] :
       {std::pair{"look before a run or a write", &before}, std::pair{"look after a run", &after}}) {
    std::printf("%-30s median %.1f ms, p90 %.1f ms\n", name, bench::percentile(*times, 0.5),
                bench::percentile(*times, 0.9));
  }
  return 0;
}
