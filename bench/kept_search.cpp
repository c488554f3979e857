// What keeping a workspace's repositories costs a tool call and a write: the
// look before a run or a file tool's write (kept_paths: the held search of
// the workspace brought up to date, the repositories' settings read, the
// configured servers' loads resolved), the same plus the write's set of kept
// entries (KeptSet::of and one check), and, for comparison, a search of the
// whole workspace from its top (what every look cost before the search was
// held). Workspaces of many small folders with a few repositories, as a
// project with its packages installed is. `--no-watches` lays no kernel
// watch, so every look goes by each folder's change time (as before the
// watches, or for a user whose watches other programs have taken).
//
// Usage: bench_kept_search [entries ...] [--runs N] [--no-watches] (default 0, 12000,
// 85000, 500000 and 1900000 entries, 20 runs). The trees are made once
// under /var/tmp/veltrin-kept-bench and kept for later runs (remove the
// folder to get the disk back). Prints, per workspace, the median and 90th
// percentile in milliseconds of each look, with the file system's caches
// warm, and the first look of a program (the whole search).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "skills/kept_paths.h"
#include "skills/workspace_index.h"
#include "skills/workspace_repositories.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerFolder = 10;

// A workspace of about `entries` entries: node_modules-like folders of
// packages, each with a few files, three levels deep; a repository at the
// top and two nested.
fs::path workspace_of(size_t entries) {
  const fs::path ws = fs::path("/var/tmp/veltrin-kept-bench") / std::to_string(entries);
  const fs::path done = ws.parent_path() / (std::to_string(entries) + ".done");
  if (fs::exists(done)) return ws;
  fs::remove_all(ws);
  fs::create_directories(ws);
  const size_t folders = entries / (kFilesPerFolder + 1);
  for (size_t i = 0; i < folders; ++i) {
    const fs::path folder = ws / "node_modules" / ("p" + std::to_string(i % 100)) / ("m" + std::to_string(i));
    fs::create_directories(folder);
    for (int j = 0; j < kFilesPerFolder; ++j) std::ofstream(folder / ("f" + std::to_string(j) + ".js")) << "x";
  }
  if (entries > 0) {
    for (const char* repo : {".git", "a/.git", "b/c/.git"}) {
      fs::create_directories(ws / repo / "hooks");
      std::ofstream(ws / repo / "config") << "[core]\n\trepositoryformatversion = 0\n";
      std::ofstream(ws / repo / "HEAD") << "ref: refs/heads/main\n";
    }
  }
  std::ofstream(done) << "made\n";
  return ws;
}

struct Times {
  std::vector<double> call, write, whole;
  double first = 0;
};

Times measure(const fs::path& ws, int runs) {
  Times times;
  skills::execution::forget_held_repositories();
  auto start = std::chrono::steady_clock::now();
  (void)skills::execution::kept_paths(ws);
  times.first = bench::ms_since(start);
  process::UniqueFd root(::open(ws.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < runs; ++i) {
    start = std::chrono::steady_clock::now();
    const auto kept = skills::execution::kept_paths(ws);
    times.call.push_back(bench::ms_since(start));

    start = std::chrono::steady_clock::now();
    const auto set = skills::execution::KeptSet::of(skills::execution::kept_paths(ws), root.get(), ws, false);
    (void)set->covers(root.get(), "notes.txt");
    times.write.push_back(bench::ms_since(start));

    if (i < 3) {
      start = std::chrono::steady_clock::now();
      (void)skills::execution::find_repositories(ws);
      times.whole.push_back(bench::ms_since(start));
    }
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-watches") == 0) {
      skills::execution::set_watch_budget_for_testing(0);
    } else {
      sizes.push_back(static_cast<size_t>(std::atoll(argv[i])));
    }
  }
  if (sizes.empty()) sizes = {0, 12000, 85000, 500000, 1900000};
  for (size_t entries : sizes) {
    const fs::path ws = workspace_of(entries);
    const Times times = measure(ws, runs);
    std::printf("%8zu entries: tool call median %.1f ms p90 %.1f; write median %.1f ms p90 %.1f; "
                "whole search %.1f ms; first look %.1f ms\n",
                entries, bench::percentile(times.call, 0.5), bench::percentile(times.call, 0.9),
                bench::percentile(times.write, 0.5), bench::percentile(times.write, 0.9),
                bench::percentile(times.whole, 0.5), times.first);
    std::fflush(stdout);
  }
  return 0;
}
