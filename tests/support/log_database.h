// The program's log database for a test binary. The log path can be set
// once per process, so every test of the binary shares this one file.
#pragma once

#include <filesystem>

#include <gtest/gtest.h>

#include "db/schema.h"
#include "logs/log.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

namespace support {

/// The file every log entry of this binary goes to, with the program's
/// tables; made and set as the log path on first use, removed when the
/// binary exits.
inline const std::filesystem::path& process_log_database() {
  static const TempDir dir;
  static const std::filesystem::path path = [] {
    std::filesystem::path file = dir.path() / "log.db";
    auto db = sqlite::Connection::open(file.string()).take_value();
    EXPECT_TRUE(db.exec_batch(db::schema::base_batch()).ok());
    logs::set_log_path(file);
    return file;
  }();
  return path;
}

}  // namespace support
