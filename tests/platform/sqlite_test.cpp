#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/lock.h"
#include "platform/sqlite_savepoint.h"
#include "platform/sqlite_statement_cache.h"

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

// Each optional reader against every storage type a column can hold: NULL
// is none, its own type (and INTEGER for the real reader) is the value, and
// anything else fails naming the stored type, index and column.
TEST(Sqlite, CheckedOptionalReadersRefuseEveryOtherStorageType) {
  auto db = memory_db();
  auto stmt = db.prepare("SELECT NULL AS n, 7 AS i, 2.5 AS r, 'x' AS t, x'00ff' AS b, '' AS e");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE(stmt->step().value());
  const sqlite::Statement& row = *stmt;

  // What each reader gives, as text: "none", the value, or the error.
  auto text = [&](int c) {
    auto v = row.checked_optional_text(c);
    return !v.ok() ? v.error() : *v ? "text " + **v : std::string("none");
  };
  auto integer = [&](int c) {
    auto v = row.checked_optional_int(c);
    return !v.ok() ? v.error() : *v ? "int " + std::to_string(**v) : std::string("none");
  };
  auto real = [&](int c) {
    auto v = row.checked_optional_real(c);
    return !v.ok() ? v.error() : *v ? "real " + std::to_string(**v) : std::string("none");
  };
  struct Case {
    int column;
    std::string text, integer, real;
  } cases[] = {
      {0, "none", "none", "none"},
      {1, "Invalid column type Integer at index: 1, name: i", "int 7", "real 7.000000"},
      {2, "Invalid column type Real at index: 2, name: r", "Invalid column type Real at index: 2, name: r",
       "real 2.500000"},
      {3, "text x", "Invalid column type Text at index: 3, name: t", "Invalid column type Text at index: 3, name: t"},
      {4, "Invalid column type Blob at index: 4, name: b", "Invalid column type Blob at index: 4, name: b",
       "Invalid column type Blob at index: 4, name: b"},
      {5, "text ", "Invalid column type Text at index: 5, name: e", "Invalid column type Text at index: 5, name: e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.column), c.text) << "column " << c.column;
    EXPECT_EQ(integer(c.column), c.integer) << "column " << c.column;
    EXPECT_EQ(real(c.column), c.real) << "column " << c.column;
  }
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

// A file database two connections can share, removed with its folder.
class SqliteFile : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/veltrin-sqlite-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  sqlite::Connection open(int busy_timeout_ms = 0) {
    auto db = sqlite::Connection::open((dir_ / "t.db").string(), {true, busy_timeout_ms});
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  std::filesystem::path dir_;
};

// A connection that finds the file locked waits for it: a short hold costs
// about as long as it lasts, a hold longer than the time-out fails the
// statement with SQLite's "database is locked" once the time-out passed.
TEST_F(SqliteFile, AWriterWaitsForALockUpToItsTimeout) {
  auto holder = open();
  ASSERT_TRUE(holder.exec_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)").ok());
  auto waiter = open(400);
  using Clock = std::chrono::steady_clock;

  ASSERT_TRUE(holder.exec_batch("BEGIN IMMEDIATE").ok());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    (void)holder.exec_batch("COMMIT");
  });
  auto started = Clock::now();
  EXPECT_TRUE(waiter.exec_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT").ok());
  const auto short_wait = Clock::now() - started;
  release.join();
  EXPECT_GE(short_wait, std::chrono::milliseconds(25));
  EXPECT_LT(short_wait, std::chrono::milliseconds(300));

  ASSERT_TRUE(holder.exec_batch("BEGIN IMMEDIATE").ok());
  started = Clock::now();
  auto refused = waiter.exec_batch("BEGIN IMMEDIATE");
  const auto long_wait = Clock::now() - started;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "database is locked");
  EXPECT_GE(long_wait, std::chrono::milliseconds(390));
  ASSERT_TRUE(holder.exec_batch("COMMIT").ok());
}

// A writer that holds the lock in back-to-back transactions takes it back
// within microseconds of a commit, while a waiter sleeps up to 2 ms between
// tries: it only gets in because the long writer stands aside between
// transactions, and only while someone waits.
TEST_F(SqliteFile, ALongWriterStandsAsideForAWaiterBetweenItsTransactions) {
  auto holder = open(5000);
  ASSERT_TRUE(holder.exec_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)").ok());
  auto waiter = open(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sqlite::stand_aside_for_waiting_writers());

  constexpr int kTransactions = 200;
  std::atomic<int> transactions{0};
  std::atomic<int> waiter_in_after{-1};
  std::thread other([&] {
    while (transactions < 3) std::this_thread::sleep_for(std::chrono::microseconds(100));
    const int began = transactions;
    EXPECT_TRUE(waiter.exec_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (-1); COMMIT").ok());
    waiter_in_after = transactions - began;
  });
  bool written = true;
  for (int i = 0; i < kTransactions && written; ++i) {
    written = holder.exec_batch("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    written = written && holder.exec_batch("COMMIT").ok();
    ++transactions;
    (void)sqlite::stand_aside_for_waiting_writers();
  }
  other.join();
  EXPECT_TRUE(written);
  ASSERT_GE(waiter_in_after, 0);
  EXPECT_LE(waiter_in_after, 5) << "the waiter got the lock only after " << waiter_in_after << " more transactions";
}

TEST_F(SqliteFile, AReusedStatementKeepsNoValueAndNoLock) {
  auto db = open();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)").ok());
  const char* kSql = "SELECT v FROM t WHERE v >= ?1 ORDER BY v";
  {
    // Left after its first row: without a reset it would keep reading.
    auto first = db.prepare(kSql);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->bind(1, int64_t{2}).ok());
    ASSERT_TRUE(first->step().value());
  }
  EXPECT_EQ(sqlite::cached_statements(db), 1u);
  // Another connection can write at once: the kept statement holds no lock.
  auto other = open();
  ASSERT_TRUE(other.execute("INSERT INTO t VALUES (4)").ok());
  // The same text again is the kept statement, with no value left bound.
  auto again = db.query_all(kSql, [](const sqlite::Statement& s) { return s.column_int(0); });
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->empty()) << "v >= NULL matches nothing";
  auto bound = db.query_all(kSql, [](const sqlite::Statement& s) { return s.column_int(0); }, int64_t{3});
  EXPECT_EQ(bound.value(), (std::vector<int64_t>{3, 4}));
}

TEST_F(SqliteFile, StatementsOfOneTextCanRunNestedAndOutliveTheirConnection) {
  auto db = open();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").ok());
  const char* kSql = "SELECT v FROM t ORDER BY v";
  auto outer = db.prepare(kSql);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(db.query_int(kSql).value(), 1) << "a second statement of the same text while the first is open";
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_int(0), 2);
  // The connection ends first; the statement is finalised when it ends.
  db = sqlite::Connection();
}

TEST_F(SqliteFile, TheCacheDropsTheTextsUsedLongestAgo) {
  auto db = open();
  for (size_t i = 0; i < sqlite::kMaxCachedStatements + 10; ++i) {
    ASSERT_TRUE(db.query_int("SELECT " + std::to_string(i)).ok());
  }
  EXPECT_EQ(sqlite::cached_statements(db), sqlite::kMaxCachedStatements);
  // A statement that fails to prepare is not kept.
  EXPECT_FALSE(db.prepare("SELECT FROM nowhere").ok());
  EXPECT_EQ(sqlite::cached_statements(db), sqlite::kMaxCachedStatements);
}

TEST_F(SqliteFile, SavepointsNestAndALightOneRestoresTheSyncSetting) {
  auto db = open();
  ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; CREATE TABLE t (v TEXT)").ok());
  {
    auto light = sqlite::Savepoint::begin(db, sqlite::Durability::Light);
    ASSERT_TRUE(light.ok());
    EXPECT_EQ(db.query_int("PRAGMA synchronous").value(), 1) << "not synced on its own";
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('outer')").ok());
    {
      // Nested: taken back alone, and no setting changes inside.
      auto inner = sqlite::Savepoint::begin(db, sqlite::Durability::Light);
      ASSERT_TRUE(inner.ok());
      ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('inner')").ok());
    }
    ASSERT_TRUE(light->commit().ok());
  }
  EXPECT_EQ(db.query_int("PRAGMA synchronous").value(), 2);
  EXPECT_FALSE(sqlite::in_transaction(db));
  {
    auto dropped = sqlite::Savepoint::begin(db, sqlite::Durability::Light);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES ('dropped')").ok());
  }
  EXPECT_EQ(db.query_int("PRAGMA synchronous").value(), 2);
  auto kept = db.query_all("SELECT v FROM t", [](const sqlite::Statement& s) { return s.column_text(0); });
  EXPECT_EQ(kept.value(), std::vector<std::string>{"outer"});
  // What a light commit wrote is there for the next connection.
  auto other = open();
  EXPECT_EQ(other.query_int("SELECT COUNT(*) FROM t").value(), 1);
}

// Another connection of the program (the log writer, an import) may commit
// between a unit's first read and its first write. The unit must then wait
// for its turn, not fail with "database is locked": a transaction or an
// outermost savepoint takes the write lock when it begins.
TEST_F(SqliteFile, AUnitThatReadsFirstStillWritesWhenAnotherConnectionWrites) {
  auto db = open(5000);
  ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v TEXT)").ok());
  const std::vector<std::pair<std::string, std::function<Result<std::function<Status()>>()>>> units = {
      {"transaction",
       [&]() -> Result<std::function<Status()>> {
         auto tx = std::make_shared<sqlite::Transaction>(TRY(sqlite::Transaction::begin(db)));
         return std::function<Status()>([tx] { return tx->commit(); });
       }},
      {"savepoint",
       [&]() -> Result<std::function<Status()>> {
         auto sp = std::make_shared<sqlite::Savepoint>(TRY(sqlite::Savepoint::begin(db, sqlite::Durability::Light)));
         return std::function<Status()>([sp] { return sp->commit(); });
       }},
  };
  int64_t expected = 0;
  for (const auto& [name, begin] : units) {
    SCOPED_TRACE(name);
    auto commit = begin();
    ASSERT_TRUE(commit.ok()) << commit.error();
    ASSERT_EQ(db.query_int("SELECT COUNT(*) FROM t").value(), expected);
    bool other_wrote = false;
    std::thread other_writer([&] {
      auto other = open(5000);
      other_wrote = other.execute("INSERT INTO t VALUES ('other')").ok();
    });
    // Time for the other connection to try its write first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto mine = db.execute("INSERT INTO t VALUES ('mine')");
    EXPECT_TRUE(mine.ok()) << mine.error();
    EXPECT_TRUE((*commit)().ok());
    other_writer.join();
    EXPECT_TRUE(other_wrote);
    expected += 2;
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM t").value(), expected);
  }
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

// With a repair, a holder's throw poisons the lock only until the next
// locker: the repair runs there, under the lock, and decides.
TEST(PoisonableMutex, TheNextLockerRepairsAPoisonedLock) {
  struct Case {
    const char* what;
    std::function<bool(int&)> repair;
    bool usable;  // whether the next locker gets the value
  };
  const Case cases[] = {
      {"a repair that works", [](int& value) { value = 0; return true; }, true},
      {"a repair that fails", [](int&) { return false; }, false},
      {"a repair that throws", [](int&) -> bool { throw std::runtime_error("no"); }, false},
  };
  for (const auto& c : cases) {
    PoisonableMutex<int> lock(1);
    int repairs = 0;
    lock.set_repair([&](int& value) {
      ++repairs;
      return c.repair(value);
    });
    try {
      auto guard = lock.lock();
      ASSERT_TRUE(guard.ok());
      **guard = 7;  // half-done work the repair puts right
      throw std::runtime_error("fault inside");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.is_poisoned()) << c.what;
    auto next = lock.lock();
    EXPECT_EQ(next.ok(), c.usable) << c.what;
    if (next.ok()) {
      EXPECT_EQ(**next, 0) << c.what;
      next.value().release();
      EXPECT_FALSE(lock.is_poisoned()) << c.what;
      ASSERT_TRUE(lock.lock().ok());
      EXPECT_EQ(repairs, 1) << c.what << ": a healthy lock ran its repair again";
    } else {
      EXPECT_EQ(next.error(), "poisoned lock: another task failed inside") << c.what;
      (void)lock.lock();
      EXPECT_EQ(repairs, 2) << c.what << ": a failed repair is tried again by the next locker";
    }
  }
  // Poisoned on purpose: no repair is even tried.
  PoisonableMutex<int> broken(1);
  bool tried = false;
  broken.set_repair([&](int&) { return tried = true; });
  broken.poison();
  EXPECT_FALSE(broken.lock().ok());
  EXPECT_FALSE(tried);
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
