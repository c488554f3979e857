#include "logs/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "db/schema.h"
#include "platform/clock.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/log_database.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kNow = 1'700'000'000'000;

struct Row {
  std::string id, level, area, message, detail, source;
  std::optional<std::string> request_id;
  int64_t created_at;
};

class WriterTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = sqlite::Connection::open(support::process_log_database().string()).take_value();
    ASSERT_TRUE(db_.execute("DELETE FROM app_logs").ok());
    util::set_clock_for_testing([] { return kNow; });
  }
  void TearDown() override { util::set_clock_for_testing({}); }

  // Rows are stored by the writer thread: every read waits for what was
  // logged before it.
  std::vector<Row> rows() {
    EXPECT_TRUE(logs::flush());
    return db_
        .query_all("SELECT id, level, area, message, detail, source, request_id, created_at FROM app_logs "
                   "ORDER BY created_at, rowid",
                   [](const sqlite::Statement& s) {
                     return Row{s.column_text(0), s.column_text(1), s.column_text(2),
                                s.column_text(3), s.column_text(4), s.column_text(5),
                                s.column_optional_text(6), s.column_int(7)};
                   })
        .value();
  }

  int64_t count() {
    EXPECT_TRUE(logs::flush());
    return db_.query_int("SELECT COUNT(*) FROM app_logs").value();
  }

  sqlite::Connection db_;
};

TEST_F(WriterTest, StoresOneMaskedRowWithTheFixedColumns) {
  logs::write(" warning ", "  chat ", "  upstream refused api_key=sk-1&model=m \n");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const Row& row = stored[0];
  EXPECT_TRUE(text::starts_with(row.id, "log_"));
  EXPECT_EQ(row.id.size(), 40u);
  EXPECT_EQ(row.level, "WARN");
  EXPECT_EQ(row.area, "chat");
  EXPECT_EQ(row.message, "upstream refused api_key=[REDACTED]&model=m");
  EXPECT_EQ(row.detail, "");
  EXPECT_EQ(row.source, "backend");
  EXPECT_FALSE(row.request_id.has_value());
  EXPECT_EQ(row.created_at, kNow);
}

TEST_F(WriterTest, ErrorMessagesAreCutAtTwoThousandCharactersOtherLevelsAreNot) {
  // Three bytes per character: a byte count would cut far too early.
  std::string long_message;
  for (int i = 0; i < 2500; ++i) long_message += "界";
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += "界";

  logs::write("ERROR", "a", long_message);
  logs::write("WARN", "b", long_message);
  logs::write("error", "c", exact);

  auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].message, exact + "...[truncated]");
  EXPECT_EQ(stored[1].message, long_message);
  EXPECT_EQ(stored[2].message, exact);
}

TEST_F(WriterTest, BlankMessageOrAreaStoresNothing) {
  logs::write("INFO", "boot", "     ");
  logs::write("INFO", "boot", "\u3000\n\t");
  logs::write("INFO", " ", "message");
  logs::write("INFO", "", "message");
  EXPECT_EQ(count(), 0);
}

TEST_F(WriterTest, InvalidUtf8IsStoredAsReplacementCharacters) {
  logs::write("INFO", "knowledge", "bad \xff path");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message, "bad \uFFFD path");
}

TEST_F(WriterTest, EntryThatReachesElevenThousandAndOneRowsLeavesTheNewestTenThousand) {
  {
    auto tx = sqlite::Transaction::begin(db_).take_value();
    for (int i = 0; i < 11000; ++i) {
      ASSERT_TRUE(db_.execute("INSERT INTO app_logs (id, level, area, message, created_at) "
                              "VALUES (?1, 'INFO', 'old', 'm', ?2)",
                              "old" + std::to_string(i), kNow - 20'000 + i)
                      .ok());
    }
    ASSERT_TRUE(tx.commit().ok());
  }
  logs::write("INFO", "new", "entry 11001");
  EXPECT_EQ(count(), 10'000);
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM app_logs WHERE area = 'new'").value(), 1);
  EXPECT_EQ(db_.query_int("SELECT MIN(created_at) FROM app_logs").value(), kNow - 20'000 + 1001);
}

TEST_F(WriterTest, AgeRuleRunsOnEveryHundredthEntry) {
  ASSERT_TRUE(db_.execute("INSERT INTO app_logs (id, level, area, message, created_at) "
                          "VALUES ('stale', 'INFO', 'old', 'm', ?1)",
                          kNow - logs::kLogMaxAgeMs - 1)
                  .ok());
  auto stale_rows = [&] {
    EXPECT_TRUE(logs::flush());
    return db_.query_int("SELECT COUNT(*) FROM app_logs WHERE id = 'stale'").value();
  };

  // Bring the counter to one short of the next multiple of 100.
  while ((logs::entries_written() + 1) % logs::kAgeStepEvery != 0) {
    logs::write("INFO", "filler", "entry");
    ASSERT_EQ(stale_rows(), 1);
  }
  logs::write("INFO", "filler", "the hundredth");
  EXPECT_EQ(stale_rows(), 0);
}

TEST_F(WriterTest, ConcurrentWritersLoseNoEntry) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 25; ++i) logs::write("INFO", "thread" + std::to_string(t), "entry " + std::to_string(i));
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(count(), 100);
}

// A caller never waits for the database: while another connection holds the
// write lock the entries wait in the writer's queue, and once it goes they
// are all stored, in the order they were logged.
TEST_F(WriterTest, EntriesLoggedWhileTheDatabaseIsLockedAreStoredOnceItIsFree) {
  ASSERT_TRUE(db_.exec_batch("BEGIN IMMEDIATE").ok());
  for (int i = 0; i < 3; ++i) logs::write("INFO", "boot", "entry " + std::to_string(i));
  EXPECT_FALSE(logs::flush(std::chrono::milliseconds(50))) << "stored through a held write lock?";
  ASSERT_TRUE(db_.exec_batch("COMMIT").ok());
  auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stored[i].message, "entry " + std::to_string(i));
}

// A full queue drops the newest entries and never reorders: each WARN row
// says how many it dropped, right where they would have been, and every
// entry is either stored or counted.
TEST_F(WriterTest, AFullQueueDropsTheNewestEntriesAndSaysHowMany) {
  logs::set_queue_capacity_for_testing(5);
  ASSERT_TRUE(db_.exec_batch("BEGIN IMMEDIATE").ok());
  constexpr int kLogged = 40;
  for (int i = 0; i < kLogged; ++i) logs::write("INFO", "burst", "entry " + std::to_string(i));
  ASSERT_TRUE(db_.exec_batch("COMMIT").ok());
  auto stored = rows();
  logs::set_queue_capacity_for_testing(0);

  const std::string kDropped = " log entries were dropped: the log writer fell behind";
  int next = 0;  // the entry expected next
  int reports = 0;
  for (const Row& row : stored) {
    if (row.message.ends_with(kDropped)) {
      ++reports;
      EXPECT_EQ(row.level, "WARN");
      ASSERT_TRUE(row.message.ends_with(kDropped)) << row.message;
      next += std::stoi(row.message);
      continue;
    }
    EXPECT_EQ(row.message, "entry " + std::to_string(next)) << "stored out of order or a drop went unsaid";
    ++next;
  }
  EXPECT_EQ(next, kLogged) << "entries neither stored nor counted";
  EXPECT_GE(reports, 1);
  // The writer may take the queue late in the burst and leave room for its
  // last entries; else they were dropped and their report comes last.
  const Row& last = stored.back();
  EXPECT_TRUE(last.message.ends_with(kDropped) || last.message == "entry " + std::to_string(kLogged - 1))
      << "the newest rows are neither the last entry nor a report: " << last.message;
}

TEST_F(WriterTest, LaterLogPathsAreIgnored) {
  fs::path other = support::process_log_database().parent_path() / "other.db";
  logs::set_log_path(other);
  logs::write("INFO", "boot", "still the first database");
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(fs::exists(other));
}

// Lines logged before the table exists (the first lines of a new database)
// are stored once it does, before what came after them.
TEST_F(WriterTest, EntriesLoggedBeforeTheTableExistsAreStoredWithTheNextBatch) {
  ASSERT_TRUE(db_.exec_batch("DROP TABLE app_logs").ok());
  logs::write("ERROR", "boot", "logged before the table");
  ASSERT_TRUE(logs::flush());
  ASSERT_TRUE(db_.exec_batch(db::schema::base_batch()).ok());
  EXPECT_EQ(count(), 0);
  logs::write("INFO", "boot", "logged after it");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].message, "logged before the table");
  EXPECT_EQ(stored[1].message, "logged after it");
}

// What the writer cannot keep for another try is counted, never lost
// silently: one WARN row says how many and why, where they would have been.
TEST_F(WriterTest, EntriesThatCannotBeKeptAreCountedInOneWarning) {
  // Held while the entries are logged, so the writer meets them in one or
  // two batches rather than one batch each.
  ASSERT_TRUE(db_.exec_batch("BEGIN IMMEDIATE; DROP TABLE app_logs;").ok());
  const size_t logged = logs::kRetryCapacity + 7;
  for (size_t i = 0; i < logged; ++i) logs::write("INFO", "boot", "entry " + std::to_string(i));
  ASSERT_TRUE(db_.exec_batch("COMMIT").ok());
  ASSERT_TRUE(logs::flush());
  ASSERT_TRUE(db_.exec_batch(db::schema::base_batch()).ok());
  logs::write("INFO", "boot", "after");
  auto stored = rows();
  ASSERT_EQ(stored.size(), logs::kRetryCapacity + 2);
  for (size_t i = 0; i < logs::kRetryCapacity; ++i) ASSERT_EQ(stored[i].message, "entry " + std::to_string(i));
  EXPECT_EQ(stored[logs::kRetryCapacity].level, "WARN");
  EXPECT_EQ(stored[logs::kRetryCapacity].area, "boot");
  EXPECT_EQ(stored[logs::kRetryCapacity].message, "7 log entries could not be stored: no such table: app_logs");
  EXPECT_EQ(stored.back().message, "after");
}

TEST_F(WriterTest, StandardErrorLineIsMaskedLikeTheStoredEntry) {
  testing::internal::CaptureStderr();
  logs::warn("channels", "callback token=abc123 body=hello");
  logs::error("chat", "Authorization: Bearer sk-9");
  logs::info("boot", "ready");
  std::string printed = testing::internal::GetCapturedStderr();

  EXPECT_EQ(printed,
            "[KR::channels WARN] callback token=[REDACTED] body=[REDACTED_CONTENT]\n"
            "[KR::chat ERROR] Authorization: [REDACTED]\n"
            "[KR::boot INFO] ready\n");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].message, "callback token=[REDACTED] body=[REDACTED_CONTENT]");
  EXPECT_EQ(stored[1].level, "ERROR");
  EXPECT_EQ(stored[1].message, "Authorization: [REDACTED]");
}

}  // namespace
