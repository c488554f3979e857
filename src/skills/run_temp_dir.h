// A tool program's own temporary folder for one run. A program that is
// stopped or runs out of time is killed with everything it started, so it
// cannot clean up after itself: a browser left its whole profile in the
// system's temporary folder each time. Its temporary files go here instead,
// and the folder goes when the run ends, however it ended.
#pragma once

#include <filesystem>
#include <utility>

#include "platform/result.h"

namespace process {
struct Command;
}

namespace skills::execution {

class RunTempDir {
 public:
  /// Makes a new folder under the system's temporary folder (for its owner
  /// only) and points TMPDIR, TMP and TEMP of `command` at it. Fails with
  /// the system's text when it cannot be made.
  static Result<RunTempDir> make_for(process::Command& command);

  RunTempDir(RunTempDir&& other) noexcept;
  RunTempDir& operator=(RunTempDir&&) = delete;
  RunTempDir(const RunTempDir&) = delete;
  RunTempDir& operator=(const RunTempDir&) = delete;
  /// Removes the folder with everything in it.
  ~RunTempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit RunTempDir(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
};

}  // namespace skills::execution
