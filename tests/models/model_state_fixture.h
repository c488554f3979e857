// A real application state for the provider and settings tests: a seeded
// database in a temporary data directory, the real HTTP client, and the
// provider and settings commands installed in a command table that the real
// dispatcher drives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "fakes/fake_shell.h"
#include "models/provider_commands.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/ids.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "settings/commands.h"

namespace models_test {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-models-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return std::filesystem::path(pattern);
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", "en_US.UTF-8");
    dir_ = make_temp_dir();
    open_state();
  }

  void TearDown() override {
    close_state();
    env::clear_testing_overrides();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path db_file() const { return dir_ / "veltrin.db"; }

  void open_state() {
    auto opened = db::open_database(db_file());
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = std::make_shared<AppState>();
    {
      auto guard = state_->db.lock();
      ASSERT_TRUE(guard.ok());
      **guard = std::move(opened).value();
    }
    state_->db_file = db_file();
    state_->db_path = paths::display(db_file());
    state_->data_dir_path = dir_;
    state_->data_dir = paths::display(dir_);
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    state_->http_client = client.value();

    auto table = std::make_shared<app::CommandTable>();
    models::register_commands(*table);
    settings::register_commands(*table);
    shell_ = std::make_shared<FakeShell>();
    app::AppHandle handle(shell_);
    handle.manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(table, handle);
  }

  /// Drops the state and its connection (the database file is closed).
  void close_state() {
    dispatcher_.reset();
    state_.reset();
    shell_.reset();
  }

  /// Runs a command through the real dispatcher and waits for its answer
  /// (bounded, for the asynchronous ones).
  Result<json> invoke(std::string_view name, json args = json::object()) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<json>> answer;
    };
    auto slot = std::make_shared<Slot>();
    bool known = dispatcher_->invoke(name, args, [slot](Result<json> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
      slot->done.notify_all();
    });
    if (!known) return fail("unknown command");
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); })) {
      return fail("no answer in time");
    }
    return std::move(*slot->answer);
  }

  /// Runs `work` with the shared connection locked.
  template <class F>
  auto with_db(F work) {
    auto guard = state_->db.lock();
    EXPECT_TRUE(guard.ok());
    return work(**guard);
  }

  void set_setting(const std::string& key, const std::string& value) {
    with_db([&](sqlite::Connection& db) { ASSERT_TRUE(settings::upsert_app_setting(db, key, value).ok()); });
  }

  std::optional<std::string> setting(const std::string& key) {
    return with_db([&](sqlite::Connection& db) { return settings::get_app_setting(db, key); });
  }

  void set_ui_language(const std::string& language) { set_setting("ui.language", language); }

  void clear_providers() {
    with_db([](sqlite::Connection& db) { ASSERT_TRUE(db.execute("DELETE FROM model_providers").ok()); });
  }

  /// A provider row written directly (key as given, i.e. legacy clear text).
  std::string insert_provider(const std::string& name, bool is_default, int64_t created_at, int64_t updated_at,
                              const std::string& api_key = "sk-row", const std::string& base_url = "http://127.0.0.1:9/v1") {
    std::string id = ids::new_prefixed_id("provider");
    with_db([&](sqlite::Connection& db) {
      auto inserted = db.execute(
          "INSERT INTO model_providers (id, name, base_url, api_key, model, temperature, is_default, "
          "capabilities_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'm', 0.5, ?5, '{}', ?6, ?7)",
          id, name, base_url, api_key, is_default, created_at, updated_at);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
    return id;
  }

  std::filesystem::path dir_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace models_test
