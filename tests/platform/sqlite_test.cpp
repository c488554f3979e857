#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include "platform/lock.h"

namespace {

sqlite::Connection memory_db() {
  auto db = sqlite::Connection::open(":memory:");
  EXPECT_TRUE(db.ok());
  return std::move(db).value();
}

TEST(Sqlite, NumberedParametersAndRowMapping) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER, n TEXT)").ok());
  ASSERT_TRUE(db.execute("INSERT INTO t (k, v, n) VALUES (?1, ?2, ?3)", "a", int64_t{7}, sqlite::null).ok());
  auto row = db.query_row("SELECT v, n FROM t WHERE k = ?1",
                          [](const sqlite::Statement& s) { return std::pair(s.column_int(0), s.column_optional_text(1)); },
                          "a");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->first, 7);
  EXPECT_FALSE(row->second.has_value());
}

TEST(Sqlite, MissingRowAndSqlErrorsCarryTheirTexts) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (k TEXT)").ok());
  auto none = db.query_int("SELECT 1 FROM t WHERE k = ?1", "x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Query returned no rows");
  auto bad = db.execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "no such table: missing");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = memory_db();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (k TEXT)").ok());
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('dropped')").ok());
  }
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('kept')").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto count = db.query_int("SELECT COUNT(*) FROM t");
  EXPECT_EQ(count.value(), 1);
}

TEST(PoisonableMutex, AHolderThatThrowsPoisonsTheLockForGood) {
  PoisonableMutex<int> lock(1);
  try {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    throw std::runtime_error("fault inside");
  } catch (const std::runtime_error&) {
  }
  auto again = lock.lock();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}

TEST(PoisonableMutex, NormalReleaseKeepsItUsable) {
  PoisonableMutex<int> lock(1);
  {
    auto guard = lock.lock();
    ASSERT_TRUE(guard.ok());
    **guard = 2;
  }
  auto again = lock.lock();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(**again, 2);
}

}  // namespace
