// Opening database files: connection settings, the logged steps, repeated
// opens, paths that are not valid UTF-8, and files that are not databases.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "db/wal_trim.h"
#include "db_test_support.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {

using dbtest::count;
using dbtest::exec;
using dbtest::text;

class OpenTest : public dbtest::DatabaseTest {};

/// The "boot" steps printed while `open` runs, durations removed.
template <class Open>
std::vector<std::string> boot_steps(Open open) {
  testing::internal::CaptureStderr();
  open();
  std::string printed = testing::internal::GetCapturedStderr();
  static const std::regex line(R"(\[KR::boot INFO\] blocking: (.*) finished in \d+ms(.*))");
  std::vector<std::string> steps;
  for (std::sregex_iterator it(printed.begin(), printed.end(), line), end; it != end; ++it) {
    steps.push_back((*it)[1].str() + (*it)[2].str());
  }
  return steps;
}

TEST_F(OpenTest, EachStepIsLoggedAndACurrentFileTakesTheFastPath) {
  auto first = boot_steps([&] { (void)open(); });
  EXPECT_EQ(first, (std::vector<std::string>{
                       "sqlite open", "sqlite pragmas", "schema version check (version=0, target=14)",
                       "ensure base schema", "ensure knowledge schema", "migrate v1", "migrate v10",
                       "migrate v11", "migrate v12", "migrate v13", "migrate v14", "migrations check",
                       "seed agent count (agents=0)", "initial seed inserts", "seed check"}));
  auto again = boot_steps([&] { (void)open(); });
  EXPECT_EQ(again, (std::vector<std::string>{"sqlite open", "sqlite pragmas",
                                             "schema version check (version=14, target=14)", "migrations check",
                                             "seed agent count (agents=4)", "seed check"}));
}

TEST_F(OpenTest, OpeningAgainChangesNothing) {
  (void)open();
  auto before = dbtest::dump(raw());
  (void)open();
  (void)open();
  EXPECT_EQ(dbtest::dump(raw()), before);
}

TEST_F(OpenTest, ConnectionsWaitOnABusyFileAndEnforceForeignKeys) {
  auto full = open();
  auto plain = db::open_plain_connection(db_file());
  ASSERT_TRUE(plain.ok()) << plain.error();
  for (const sqlite::Connection* connection : {&full, &plain.value()}) {
    EXPECT_EQ(count(*connection, "PRAGMA foreign_keys"), 1);
    // The wait is the connection's own busy handler (finer steps than
    // SQLite's), so the pragma reads 0; the waiting itself is tested in
    // tests/platform/sqlite_test.cpp.
    EXPECT_EQ(count(*connection, "PRAGMA busy_timeout"), 0);
    EXPECT_EQ(text(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count(*connection, "PRAGMA journal_size_limit"), db::kJournalSizeLimitBytes);
  }
}

// One large transaction leaves a write-ahead log as large as itself, which
// SQLite keeps; the truncating checkpoint gives the space back, on the
// caller's connection or on one of its own.
TEST_F(OpenTest, ALargeWriteLeavesNoLargeLogBehindItsCheckpoint) {
  auto shared = open();
  const std::filesystem::path wal = db_file().native() + "-wal";
  auto log_size = [&] { return std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0; };
  auto write_a_lot = [&] {
    exec(shared, "CREATE TABLE IF NOT EXISTS blobs (b BLOB); BEGIN; "
                 "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 24) "
                 "INSERT INTO blobs SELECT zeroblob(1048576) FROM k; COMMIT");
    ASSERT_GT(log_size(), 20u * 1024 * 1024);
  };
  write_a_lot();
  ASSERT_TRUE(db::checkpoint_and_truncate(shared).ok());
  EXPECT_EQ(log_size(), 0u);

  write_a_lot();
  db::checkpoint_and_truncate_later(db_file());
  for (int i = 0; i < 1000 && log_size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log_size(), 0u);
}

TEST_F(OpenTest, ALongReadDoesNotMakeAWriteOnAnotherConnectionFail) {
  auto shared = open();
  exec(shared, "CREATE TABLE notes (n INTEGER)");
  exec(shared, "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 100) "
               "INSERT INTO notes SELECT n FROM k");

  // A read in progress: its statement has stepped once and is not finished.
  auto reading = shared.prepare("SELECT n FROM notes ORDER BY n");
  ASSERT_TRUE(reading.ok()) << reading.error();
  ASSERT_TRUE(reading->step().value());

  // The writers of jobs beside it open plain connections.
  auto job = db::open_plain_connection(db_file());
  ASSERT_TRUE(job.ok()) << job.error();
  util::Stopwatch waited;
  auto written = job->execute("INSERT INTO notes (n) VALUES (101)");
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_LT(waited.elapsed_ms(), 1000);

  // The reader finishes on the rows it started with.
  int rows = 1;
  while (reading->step().value()) ++rows;
  EXPECT_EQ(rows, 100);
  EXPECT_EQ(count(shared, "SELECT COUNT(*) FROM notes"), 101);
}

TEST_F(OpenTest, APlainConnectionRunsNoSchemaSteps) {
  auto plain = db::open_plain_connection(dir_.path() / "empty.db");
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(count(*plain, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

TEST_F(OpenTest, AFileThatIsNotADatabaseFailsWithSqlitesText) {
  std::ofstream(db_file()) << "this is a plain text file, long enough to fill a database header page......";
  auto connection = db::open_database(db_file());
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "file is not a database");
}

TEST_F(OpenTest, AMissingFolderFailsWithSqlitesText) {
  auto connection = db::open_database(dir_.path() / "missing" / "veltrin.db");
  ASSERT_FALSE(connection.ok());
  EXPECT_EQ(connection.error(), "unable to open database file");
}

TEST_F(OpenTest, APathThatIsNotUtf8OpensTheSameFileForEveryConnection) {
  const std::filesystem::path folder = dir_.path() / std::string("data-\xff");
  std::filesystem::create_directories(folder);
  const auto file = folder / "veltrin.db";
  {
    auto full = db::open_database(file);
    ASSERT_TRUE(full.ok()) << full.error();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  // The display text replaces the bad byte; nothing may have been created there.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(paths::display(file))));
  auto plain = db::open_plain_connection(file);
  ASSERT_TRUE(plain.ok()) << plain.error();
  EXPECT_EQ(count(*plain, "SELECT COUNT(*) FROM agents"), 4);
}

}  // namespace
