// The program as a user starts it from a folder: the test process moves into
// `folder` (where a shell would have started the program), then leaves it
// for the program's own start folder under `data_dir` as the program's start
// does (launch_folder::leave). The working folder, PWD and the record are
// put back when the guard ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/launch_folder.h"

namespace support {

class LaunchedFrom {
 public:
  LaunchedFrom(const std::filesystem::path& folder, const std::filesystem::path& data_dir)
      : previous_(std::filesystem::current_path()) {
    if (const char* pwd = ::getenv("PWD")) previous_pwd_ = pwd;
    launch_folder::forget_for_testing();
    std::filesystem::current_path(folder);
    auto left = launch_folder::leave(data_dir);
    EXPECT_TRUE(left.ok()) << left.error();
  }
  ~LaunchedFrom() {
    std::filesystem::current_path(previous_);
    if (previous_pwd_) {
      ::setenv("PWD", previous_pwd_->c_str(), 1);
    } else {
      ::unsetenv("PWD");
    }
    launch_folder::forget_for_testing();
  }
  LaunchedFrom(const LaunchedFrom&) = delete;
  LaunchedFrom& operator=(const LaunchedFrom&) = delete;

 private:
  std::filesystem::path previous_;
  std::optional<std::string> previous_pwd_;
};

}  // namespace support
