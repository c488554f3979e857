// A real database in a temporary folder, seeded in a chosen system language,
// plus small writers for the rows the agent tests need around them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.h"
#include "db/settings_store.h"
#include "platform/env.h"
#include "platform/ids.h"
#include "platform/sqlite.h"

namespace agents_test {

inline std::filesystem::path make_temp_dir() {
  // mkdtemp writes the final name over the six X characters, so it needs a writable buffer, and
  // the finished path is then read back from that same string.
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-agents-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return std::filesystem::path(pattern);
}

/// Seeds in English unless a test asks for a Chinese system locale.
class AgentsDb : public ::testing::Test {
 protected:
  void SetUp() override { open_seeded("en_US.UTF-8"); }
  void TearDown() override {
    // Assigning an empty connection closes the database before its folder is deleted.
    db_ = sqlite::Connection();
    env::clear_testing_overrides();
    std::error_code ignored;
    // The error_code overload does not throw, so a failed clean-up cannot turn a passing test into
    // a failing one.
    std::filesystem::remove_all(dir_, ignored);
  }

  // A test may call this again to start over in another language: the folder is kept, and the
  // database file is deleted and seeded anew.
  void open_seeded(const std::string& lang) {
    // LC_ALL and LC_MESSAGES take precedence over LANG, so they are overridden as unset; otherwise
    // the locale of the machine running the tests could decide the seed language.
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", lang);
    if (dir_.empty()) dir_ = make_temp_dir();
    // The old connection must be closed before its file is removed, or it would go on using the
    // deleted file.
    db_ = sqlite::Connection();
    std::filesystem::remove(dir_ / "veltrin.db");
    auto opened = db::open_database(dir_ / "veltrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    db_ = std::move(opened).value();
  }

  void set_ui_language(const std::string& language) {
    ASSERT_TRUE(settings::upsert_app_setting(db_, "ui.language", language).ok());
  }

  // The row is stored with is_default 0, so adding it does not mark a new default. updated_at also
  // fills created_at, and it is the value that ranks providers sharing a name. The key is stored
  // as given, so a test that wants it sealed seals it first.
  std::string insert_provider(const std::string& name, int64_t updated_at = 1, const std::string& base_url = "http://127.0.0.1:9/v1",
                              const std::string& api_key = "key", const std::string& model = "model") {
    std::string id = ids::new_prefixed_id("provider");
    auto inserted = db_.execute(
        "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, capabilities_json, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0.7, 0, '{}', ?6, ?6)",
        id, name, base_url, api_key, model, updated_at);
    EXPECT_TRUE(inserted.ok()) << inserted.error();
    return id;
  }

  // The id doubles as the name, so a test can recognise the row by either.
  std::string insert_knowledge_base(const std::string& id, int64_t updated_at) {
    auto inserted = db_.execute(
        "INSERT INTO knowledge_bases (id, name, description, created_at, updated_at) VALUES (?1, ?1, '', ?2, ?2)", id,
        updated_at);
    EXPECT_TRUE(inserted.ok()) << inserted.error();
    return id;
  }

  std::string insert_session(const std::string& agent_id, int64_t updated_at, const std::string& title = "s") {
    std::string id = ids::new_prefixed_id("session");
    auto inserted = db_.execute(
        "INSERT INTO sessions (id, agent_id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id, agent_id,
        title, updated_at);
    EXPECT_TRUE(inserted.ok()) << inserted.error();
    return id;
  }

  // A failed query is reported and gives -1, a value no row count can equal, so the caller's
  // comparison fails too.
  int64_t count(const std::string& sql, const std::string& param) {
    auto n = db_.query_int(sql, param);
    EXPECT_TRUE(n.ok()) << n.error();
    return n.value_or(-1);
  }

  // Empty until the first open_seeded, which is how that method knows whether a folder has to be
  // made.
  std::filesystem::path dir_;
  sqlite::Connection db_;
};

}  // namespace agents_test
