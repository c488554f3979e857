// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace catalogue_test {

// Owns one uniquely named folder from constructor to destructor; copying is deleted because two
// owners would remove the same path.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-catalogue-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    // mkdtemp fills in the X's inside pattern itself, so the path is taken afterwards.
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner rights are restored first, since a folder without them cannot be emptied.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace catalogue_test
