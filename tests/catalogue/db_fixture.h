// A fully prepared database per test, copied from one made per test binary
// (opening runs the whole schema, which is slow under the sanitizers), in a
// temporary data directory that also holds the skills root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "db/database.h"
#include "db/settings_store.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

namespace catalogue_test {

using support::template_database;

inline std::filesystem::path copy_template_database(const std::filesystem::path& target) {
  std::filesystem::copy_file(template_database(), target);
  return target;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_plain_connection(copy_template_database(data_dir() / "veltrin.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }

  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path skills_root() const { return dir_.path() / "skills"; }

  /// One column of one skill row as text ("NULL" for NULL).
  std::string column(const std::string& id, const std::string& name) {
    auto value = db_.query_row(
        "SELECT " + name + " FROM skills WHERE id = ?1",
        [](const sqlite::Statement& r) { return r.is_null(0) ? std::string("NULL") : r.column_text(0); }, id);
    return value.ok() ? *value : "(" + value.error() + ")";
  }

  int64_t count(const std::string& where = "1") {
    return db_.query_int("SELECT COUNT(*) FROM skills WHERE " + where).value_or(-1);
  }

  void exec(const std::string& sql) {
    auto done = db_.exec_batch(sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
  }

  support::TempDir dir_;
  sqlite::Connection db_;
};

}  // namespace catalogue_test
