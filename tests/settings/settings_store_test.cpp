// The settings reader and upsert.
#include "db/settings_store.h"

#include <gtest/gtest.h>

#include "platform/sqlite.h"

namespace {

// Drives the settings upsert and the two readers over an app_settings table in an in-memory
// database. Each test gets its own connection and an empty table from SetUp, so no value carries
// over from one test to the next.
class SettingsStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = sqlite::Connection::open(":memory:");
    ASSERT_TRUE(opened.ok());
    db_ = std::move(opened).value();
    // The primary key is what a second write of the same key runs into. A failed ASSERT in SetUp
    // keeps the test body from running.
    ASSERT_TRUE(db_.exec_batch("CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)").ok());
  }
  sqlite::Connection db_;
};

TEST_F(SettingsStoreTest, UpsertKeepsOneRowWithTheLastValue) {
  ASSERT_TRUE(settings::upsert_app_setting(db_, "ui.language", "zh-CN").ok());
  ASSERT_TRUE(settings::upsert_app_setting(db_, "ui.language", "en").ok());
  EXPECT_EQ(settings::get_app_setting(db_, "ui.language"), "en");
  EXPECT_EQ(db_.query_int("SELECT COUNT(*) FROM app_settings").value(), 1);
}

TEST_F(SettingsStoreTest, ValuesComeBackUntouched) {
  // The length 10 keeps the part after the zero byte; without it the string would end at "nul".
  const std::string values[] = {"", "  padded  ", "多语言", std::string("nul\0inside", 10)};
  for (const auto& value : values) {
    ASSERT_TRUE(settings::upsert_app_setting(db_, "k", value).ok());
    auto read = settings::get_app_setting(db_, "k");
    ASSERT_TRUE(read.has_value()) << "'" << value << "'";
    EXPECT_EQ(*read, value);
  }
}

TEST_F(SettingsStoreTest, AMissingKeyAndAFailedReadBothGiveNone) {
  EXPECT_EQ(settings::get_app_setting(db_, "never.written"), std::nullopt);
  EXPECT_EQ(settings::get_app_setting_or(db_, "never.written", "fallback"), "fallback");
  // Keys are matched exactly, not by prefix or case.
  ASSERT_TRUE(settings::upsert_app_setting(db_, "Key", "v").ok());
  EXPECT_EQ(settings::get_app_setting(db_, "key"), std::nullopt);

  // Without the table a read fails instead of finding nothing, yet gives the same none; the upsert
  // does report the failure.
  ASSERT_TRUE(db_.exec_batch("DROP TABLE app_settings").ok());
  EXPECT_EQ(settings::get_app_setting(db_, "Key"), std::nullopt);
  EXPECT_EQ(settings::get_app_setting_or(db_, "Key", "0"), "0");
  auto write = settings::upsert_app_setting(db_, "Key", "v");
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "no such table: app_settings");
}

}  // namespace
