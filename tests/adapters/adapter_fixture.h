// A real application state for the adapter tests: a seeded database in a
// temporary data directory, an HTTP client, both worker slots, and a handle
// with a recording shell.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/command.h"
#include "app/dispatcher.h"
#include "app/worker_slot.h"
#include "db/database.h"
#include "fakes/fake_shell.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/paths.h"

namespace adapters_test {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-adapters-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return std::filesystem::path(pattern);
}

class AdapterStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", "en_US.UTF-8");
    dir_ = make_temp_dir();
    auto opened = db::open_database(dir_ / "veltrin.db");
    ASSERT_TRUE(opened.ok()) << opened.error();
    state_ = std::make_shared<AppState>();
    {
      auto guard = state_->db.lock();
      ASSERT_TRUE(guard.ok());
      **guard = std::move(opened).value();
    }
    state_->db_file = dir_ / "veltrin.db";
    state_->db_path = paths::display(state_->db_file);
    state_->data_dir_path = dir_;
    state_->data_dir = paths::display(dir_);
    state_->http_client = http::Client::create().take_value();
    state_->feishu_worker = std::make_shared<WorkerSlot>("feishu_ws");
    state_->wechat_personal_worker = std::make_shared<WorkerSlot>("wechat_personal");
    shell_ = std::make_shared<FakeShell>();
    handle_ = std::make_unique<app::AppHandle>(shell_);
    handle_->manage(state_);
  }

  /// Runs a command through the real dispatcher over a table that `install`
  /// fills, and waits for its answer (async commands answer from a task).
  Result<json> invoke(const std::function<void(app::CommandTable&)>& install, std::string_view name, json args) {
    auto table = std::make_shared<app::CommandTable>();
    install(*table);
    app::Dispatcher dispatcher(table, *handle_);
    auto promise = std::make_shared<std::promise<Result<json>>>();
    auto future = promise->get_future();
    if (!dispatcher.invoke(name, args, [promise](Result<json> reply) { promise->set_value(std::move(reply)); }))
      return fail("unknown command");
    return future.get();
  }

  void TearDown() override {
    if (state_) {
      (void)state_->feishu_worker->clear();
      (void)state_->wechat_personal_worker->clear();
    }
    handle_.reset();
    state_.reset();
    shell_.reset();
    env::clear_testing_overrides();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  /// Inserts (or replaces) the channel of `type` with a config text as stored.
  void put_channel(const std::string& id, const std::string& type, bool enabled, const std::string& config) {
    auto db = state_->db.lock();
    ASSERT_TRUE(db.ok());
    auto done = (*db)->execute(
        "INSERT OR REPLACE INTO channels (id, channel_type, name, enabled, status, config_json, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, 'idle', ?5, 1, 1)",
        id, type, type, enabled ? 1 : 0, config);
    ASSERT_TRUE(done.ok()) << done.error();
  }

  std::filesystem::path dir_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<FakeShell> shell_;
  std::unique_ptr<app::AppHandle> handle_;
};

}  // namespace adapters_test
