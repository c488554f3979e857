// RecordingOpener: the recording "xdg-open" script and its PATH override.
#include "fakes/recording_opener.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/ids.h"

namespace {

// A bound, not a timing: a loaded machine may start a detached opener late.
constexpr int kPollAttempts = 3000;
// With 3000 attempts at 20 ms each, calls() gives up after about 60 seconds.
constexpr std::chrono::milliseconds kPollStep{20};

}  // namespace

RecordingOpener::RecordingOpener()
    : dir_(std::filesystem::temp_directory_path() / ("veltrin-opener-" + ids::new_uuid())),
      record_(dir_ / "opened.txt"),
      previous_path_(env::get("PATH")) {
  // Creating bin also creates dir_ above it, which the script needs because its >> can make
  // opened.txt but no folders.
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::path script = dir_ / "bin" / "xdg-open";
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // becomes executable. Started with the one argument a.txt, it appends 1|a.txt.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record_.string() << "'\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // PATH becomes this one folder instead of gaining it, so after remove_program() the desktop's
  // own xdg-open cannot be found further along.
  env::set_for_testing("PATH", (dir_ / "bin").string());
}

RecordingOpener::~RecordingOpener() {
  env::set_for_testing("PATH", previous_path_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> RecordingOpener::calls_now() const {
  // Until the first opener has run there is no file; the stream then fails to open and the result
  // is empty.
  std::ifstream in(record_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> RecordingOpener::calls(size_t count) const {
  for (int attempt = 0; attempt < kPollAttempts; ++attempt) {
    auto lines = calls_now();
    if (lines.size() >= count) return lines;
    std::this_thread::sleep_for(kPollStep);
  }
  return calls_now();
}

std::vector<std::string> RecordingOpener::calls_in_any_order(size_t count) const {
  auto lines = calls(count);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void RecordingOpener::remove_program() { std::filesystem::remove(dir_ / "bin" / "xdg-open"); }
