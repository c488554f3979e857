// Helpers for the tool tests: scratch folders, small script packages, and
// checks on processes a test started.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ids.h"
#include "support/temp_dir.h"

namespace tools_test {

using namespace std::chrono_literals;

/// A fresh folder, removed afterwards.
using Scratch = support::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

/// The pid a script wrote into `file`, once it is there (inside a run of
/// its own PID namespace, not the machine's: a sign the process started).
inline std::optional<pid_t> wait_for_pid(const std::filesystem::path& file) {
  std::optional<pid_t> pid;
  eventually([&] {
    std::string text = read_file(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stol(text));
    return true;
  });
  return pid;
}


}  // namespace tools_test
