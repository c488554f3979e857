// A real application state for tests of one subsystem's commands: a prepared
// database in a temporary data directory, the real HTTP client, the fake
// shell for events, and the subsystem's commands behind the real dispatcher.
// A fixture names its commands by overriding register_commands.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/dispatcher.h"
#include "db/database.h"
#include "db/settings_store.h"
#include "fakes/fake_shell.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "support/temp_dir.h"

namespace support {

namespace fs = std::filesystem;

class CommandStateTest : public testing::Test {
 protected:
  /// Puts the commands under test into the table.
  virtual void register_commands(app::CommandTable& table) = 0;

  ~CommandStateTest() override { env::clear_testing_overrides(); }

  void SetUp() override {
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", "en_US.UTF-8");
    fs::copy_file(template_database(), db_file());
    open_state();
  }

  void TearDown() override {
    close_state();
    env::clear_testing_overrides();
  }

  const fs::path& data_dir() const { return data_dir_.path(); }
  fs::path db_file() const { return data_dir() / "veltrin.db"; }

  /// Opens the database file into a new state, registers it with the handle
  /// and puts a dispatcher over the commands in front of it.
  void open_state() {
    auto opened = db::open_plain_connection(db_file());
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = std::make_shared<AppState>();
    {
      auto guard = state_->db.lock();
      ASSERT_TRUE(guard.ok());
      **guard = std::move(opened).value();
    }
    state_->db_file = db_file();
    state_->db_path = paths::display(db_file());
    state_->data_dir_path = data_dir();
    state_->data_dir = paths::display(data_dir());
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    state_->http_client = client.value();

    auto table = std::make_shared<app::CommandTable>();
    register_commands(*table);
    // A handle takes one registration; a reopened state gets a fresh one
    // (the same object, so references to it stay good).
    if (app_->state()) *app_ = app::AppHandle(shell_);
    app_->manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(table, *app_);
  }

  /// Drops the state: the database file is closed once no job holds it.
  void close_state() {
    dispatcher_.reset();
    *app_ = app::AppHandle(shell_);
    state_.reset();
  }

  /// Runs a command through the real dispatcher and waits for its answer.
  Result<json> invoke(std::string_view name, json args = json::object()) {
    return await_answer(*dispatcher_, name, std::move(args));
  }

  /// Runs a command through `dispatcher` and waits (bounded) for its answer:
  /// inside the call for sync commands, from a runtime task for async ones.
  static Result<json> await_answer(const app::Dispatcher& dispatcher, std::string_view name, json args) {
    struct Slot {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<Result<json>> answer;
    };
    auto slot = std::make_shared<Slot>();
    bool known = dispatcher.invoke(name, args, [slot](Result<json> answer) {
      std::lock_guard lock(slot->mutex);
      slot->answer.emplace(std::move(answer));
      slot->done.notify_all();
    });
    if (!known) return fail("unknown command " + std::string(name));
    std::unique_lock lock(slot->mutex);
    if (!slot->done.wait_for(lock, std::chrono::seconds(60), [&] { return slot->answer.has_value(); })) {
      return fail("no answer from " + std::string(name) + " in time");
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

  void exec(const std::string& sql) {
    with_db([&](sqlite::Connection& db) {
      auto done = db.exec_batch(sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
    });
  }

  std::optional<std::string> setting(std::string_view key) {
    return with_db([&](sqlite::Connection& db) { return settings::get_app_setting(db, key); });
  }

  void set_setting(std::string_view key, std::string_view value) {
    with_db([&](sqlite::Connection& db) { ASSERT_TRUE(settings::upsert_app_setting(db, key, value).ok()); });
  }

  void set_ui_language(const std::string& language) { set_setting("ui.language", language); }

  TempDir data_dir_;
  std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
  std::shared_ptr<AppState> state_;
  // Made with the fixture, so subclasses may keep a reference to it.
  std::unique_ptr<app::AppHandle> app_ = std::make_unique<app::AppHandle>(shell_);
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace support
