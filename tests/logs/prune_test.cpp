#include "logs/prune.h"

#include <gtest/gtest.h>

#include <limits>

#include "db/schema.h"
#include "platform/sqlite.h"

namespace {

constexpr int64_t kNow = 1'700'000'000'000;

class PruneTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = sqlite::Connection::open(":memory:").take_value();
    ASSERT_TRUE(db_.exec_batch(db::schema::base_batch()).ok());
  }

  void add(std::string id, int64_t created_at) {
    ASSERT_TRUE(db_.execute("INSERT INTO app_logs (id, level, area, message, created_at) VALUES (?1, 'INFO', 'a', 'm', ?2)",
                            id, created_at)
                    .ok());
  }

  // Rows with created_at first + 0, first + 1, ... in one transaction.
  void add_many(int64_t count, int64_t first) {
    auto tx = sqlite::Transaction::begin(db_).take_value();
    for (int64_t i = 0; i < count; ++i) add("row" + std::to_string(i), first + i);
    ASSERT_TRUE(tx.commit().ok());
  }

  int64_t count() { return db_.query_int("SELECT COUNT(*) FROM app_logs").value(); }

  sqlite::Connection db_;
};

TEST_F(PruneTest, AgeRuleDeletesOnlyEntriesOlderThanThirtyDaysAndOnlyWhenOn) {
  add("older", kNow - logs::kLogMaxAgeMs - 1);
  add("boundary", kNow - logs::kLogMaxAgeMs);
  add("recent", kNow - 1);

  ASSERT_TRUE(logs::prune_app_logs(db_, false, kNow).ok());
  EXPECT_EQ(count(), 3);

  ASSERT_TRUE(logs::prune_app_logs(db_, true, kNow).ok());
  auto ids = db_.query_all("SELECT id FROM app_logs ORDER BY created_at", [](const sqlite::Statement& s) {
    return s.column_text(0);
  });
  EXPECT_EQ(ids.value(), (std::vector<std::string>{"boundary", "recent"}));
}

TEST_F(PruneTest, AgeCutoffSaturatesInsteadOfOverflowing) {
  add("ancient", std::numeric_limits<int64_t>::min());
  ASSERT_TRUE(logs::prune_app_logs(db_, true, std::numeric_limits<int64_t>::min() + 5).ok());
  EXPECT_EQ(count(), 1);
}

TEST_F(PruneTest, CountRuleCutsBackToTheNewestTenThousandOnceTheTableReachesTheTrigger) {
  add_many(logs::kLogCapTrigger - 1, kNow);
  ASSERT_TRUE(logs::prune_app_logs(db_, false, kNow).ok());
  EXPECT_EQ(count(), logs::kLogCapTrigger - 1);

  add("newest", kNow + 100'000);
  ASSERT_TRUE(logs::prune_app_logs(db_, false, kNow).ok());
  EXPECT_EQ(count(), logs::kLogKeepNewest);
  // The survivors are the newest: "newest" and the rows with the highest times.
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM app_logs WHERE id = 'newest'").value(), 1);
  EXPECT_EQ(db_.query_int("SELECT MIN(created_at) FROM app_logs").value(),
            kNow + (logs::kLogCapTrigger - 1) - (logs::kLogKeepNewest - 1));
}

TEST(Prune, MissingTableGivesSqliteErrorText) {
  auto db = sqlite::Connection::open(":memory:").take_value();
  auto status = logs::prune_app_logs(db, true, kNow);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "no such table: app_logs");
}

}  // namespace
