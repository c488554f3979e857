// Temporary folders for tests, and the prepared database they copy: each is
// removed with everything in it, so runs of the tests leave nothing behind
// under the system's temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "db/database.h"

namespace support {

namespace fs = std::filesystem;

/// A new, empty folder under the system's temporary folder, named from
/// `prefix`; the caller removes it.
inline fs::path make_temp_dir(std::string_view prefix = "veltrin-test") {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return fs::path(pattern);
}

/// A new, empty folder outside /tmp: in /var/tmp (or, where that cannot be
/// written, below the folder the tests run in). A confined run with a root
/// of its own has a /tmp of its own, where nothing of the machine's /tmp is
/// seen and writes succeed privately, so a fixture that stands for the
/// user's home or data folder must lie where a real one would.
inline fs::path make_dir_outside_tmp(std::string_view prefix = "veltrin-test") {
  fs::path base = "/var/tmp";
  if (::access(base.c_str(), W_OK | X_OK) != 0) base = fs::current_path() / "test-scratch";
  std::error_code ignored;
  fs::create_directories(base, ignored);
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return fs::path(pattern);
}

/// Where a TempDir is made.
enum class Under { SystemTemp, OutsideTmp };

/// A temporary folder removed with everything in it, also after a test took
/// the owner's rights to the folder away.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "veltrin-test", Under under = Under::SystemTemp)
      : path_(under == Under::SystemTemp ? make_temp_dir(prefix) : make_dir_outside_tmp(prefix)) {}
  ~TempDir() {
    // A child forked by a test (a death test) may run this at its exit too:
    // the folder is its parent's.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

  /// Writes `bytes` to `relative` inside the folder, making its folders.
  fs::path write(const std::string& relative, const std::string& bytes) const {
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  fs::path path_;
  pid_t owner_ = ::getpid();
};

/// A database with the current schema and seeds, made once per binary and
/// copied per test (opening runs the whole schema, slow under sanitizers).
/// Its folder goes when the test binary exits.
inline const fs::path& template_database() {
  static const TempDir dir;
  static const fs::path file = [] {
    auto path = dir.path() / "template.db";
    auto opened = db::open_database(path);
    EXPECT_TRUE(opened.ok()) << opened.error();
    return path;
  }();
  return file;
}

}  // namespace support
