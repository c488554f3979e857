// A real application state for the catalogue commands: a prepared database
// in a temporary data directory, the real HTTP client, the fake shell for
// dialogs, and the skill commands behind the real dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/dispatcher.h"
#include "db_fixture.h"
#include "fakes/fake_shell.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "settings/store.h"
#include "skills/register_commands.h"

namespace catalogue_test {

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", "en_US.UTF-8");
    auto opened = db::open_plain_connection(copy_template_database(data_dir() / "veltrin.db"));
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = std::make_shared<AppState>();
    {
      auto guard = state_->db.lock();
      ASSERT_TRUE(guard.ok());
      **guard = std::move(opened).value();
    }
    state_->db_file = data_dir() / "veltrin.db";
    state_->db_path = paths::display(state_->db_file);
    state_->data_dir_path = data_dir();
    state_->data_dir = paths::display(data_dir());
    auto client = http::Client::create();
    ASSERT_TRUE(client.ok());
    state_->http_client = client.value();

    auto table = std::make_shared<app::CommandTable>();
    skills::register_commands(*table);
    shell_ = std::make_shared<FakeShell>();
    app_ = std::make_unique<app::AppHandle>(shell_);
    app_->manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(table, *app_);
  }

  void TearDown() override {
    dispatcher_.reset();
    app_.reset();
    state_.reset();
    shell_.reset();
    env::clear_testing_overrides();
  }

  const std::filesystem::path& data_dir() const { return dir_.path(); }
  std::filesystem::path skills_root() const { return dir_.path() / "skills"; }

  /// Runs a command through the real dispatcher and waits for its answer.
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

  void exec(const std::string& sql) {
    with_db([&](sqlite::Connection& db) {
      auto done = db.exec_batch(sql);
      ASSERT_TRUE(done.ok()) << sql << ": " << done.error();
    });
  }

  int64_t count(const std::string& where = "1") {
    return with_db([&](sqlite::Connection& db) {
      return db.query_int("SELECT COUNT(*) FROM skills WHERE " + where).value_or(-1);
    });
  }

  void set_ui_language(const std::string& language) {
    with_db([&](sqlite::Connection& db) { ASSERT_TRUE(settings::upsert_app_setting(db, "ui.language", language).ok()); });
  }

  /// Names in the order a list answer gives them.
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    for (const auto& skill : list) out.push_back(skill["name"]);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<app::AppHandle> app_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace catalogue_test
