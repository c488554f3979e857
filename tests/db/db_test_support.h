// Helpers shared by the database tests: a scratch folder, a pinned locale,
// and a dump of every row for before/after comparisons.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace dbtest {

/// A memory-backed folder where there is one (database files sync on every
/// commit, which only slows tests down), else the system temp directory.
inline std::filesystem::path scratch_root() {
  std::error_code ignored;
  if (std::filesystem::is_directory("/dev/shm", ignored)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

/// A fresh folder for one test, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() : path_(scratch_root() / ids::new_prefixed_id("veltrin_db_test")) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets the three locale variables the seeds read; LANG alone decides.
inline void use_locale(std::optional<std::string> lang) {
  env::set_for_testing("LC_ALL", std::nullopt);
  env::set_for_testing("LC_MESSAGES", std::nullopt);
  env::set_for_testing("LANG", std::move(lang));
}

/// Base for tests that open database files: English locale unless a test says
/// otherwise, one scratch folder per test.
class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override { use_locale(std::nullopt); }
  void TearDown() override { env::clear_testing_overrides(); }

  std::filesystem::path db_file() const { return dir_.path() / "veltrin.db"; }

  sqlite::Connection open() {
    auto connection = db::open_database(db_file());
    EXPECT_TRUE(connection.ok()) << connection.error();
    return std::move(connection).value();
  }

  /// A connection without the schema steps, for building fixtures.
  sqlite::Connection raw() {
    auto connection = sqlite::Connection::open(db_file().native());
    EXPECT_TRUE(connection.ok()) << connection.error();
    return std::move(connection).value();
  }

  ScratchDir dir_;
};

inline void exec(const sqlite::Connection& connection, std::string_view sql) {
  auto status = connection.exec_batch(sql);
  ASSERT_TRUE(status.ok()) << status.error() << "\n" << sql;
}

inline int64_t count(const sqlite::Connection& connection, std::string_view sql) {
  auto value = connection.query_int(sql);
  EXPECT_TRUE(value.ok()) << value.error() << "\n" << sql;
  return value.value_or(-1);
}

inline std::optional<std::string> text(const sqlite::Connection& connection, std::string_view sql) {
  auto value = connection.query_optional(sql, [](const sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_TRUE(value.ok()) << value.error() << "\n" << sql;
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

/// Names of one kind of schema object ("table", "index", "trigger"), sorted,
/// without SQLite's own automatic indexes.
inline std::vector<std::string> object_names(const sqlite::Connection& connection, std::string_view type) {
  auto names = connection.query_all(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
      [](const sqlite::Statement& row) { return row.column_text(0); }, type);
  EXPECT_TRUE(names.ok());
  return names.value_or({});
}

/// Column names of a table in declared order.
inline std::vector<std::string> columns(const sqlite::Connection& connection, const std::string& table) {
  auto names = connection.query_all("SELECT name FROM pragma_table_info(?1) ORDER BY cid",
                                    [](const sqlite::Statement& row) { return row.column_text(0); }, table);
  EXPECT_TRUE(names.ok());
  return names.value_or({});
}

/// Every schema entry and every row of every table, as text.
inline std::vector<std::string> dump(const sqlite::Connection& connection) {
  std::vector<std::string> lines;
  auto schema = connection.query_all(
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master ORDER BY type, name",
      [](const sqlite::Statement& row) { return row.column_text(0); });
  EXPECT_TRUE(schema.ok());
  for (auto& line : schema.value_or({})) lines.push_back(line);
  for (const auto& table : object_names(connection, "table")) {
    auto statement = connection.prepare("SELECT * FROM \"" + table + "\"");
    if (!statement.ok()) {
      ADD_FAILURE() << statement.error();
      continue;
    }
    while (statement->step().value_or(false)) {
      std::string line = table + ":";
      for (int column = 0; column < statement->column_count(); ++column) {
        line += statement->is_null(column) ? "|NULL" : "|" + statement->column_text(column);
      }
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace dbtest
