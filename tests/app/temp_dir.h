// A fresh directory under the system temporary folder, removed afterwards.
#pragma once

#include <filesystem>
#include <system_error>

#include "platform/ids.h"

// The UUID keeps directories of parallel tests apart. Copying is disabled because both destructors
// would remove the same directory.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("veltrin-app-" + ids::new_uuid())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // With the error code, a failed removal does not throw from the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};
