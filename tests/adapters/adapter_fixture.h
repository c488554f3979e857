// The shared application state (support::CommandStateTest) with both channel
// worker slots, for the adapter tests; each test names the commands it runs.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/worker_slot.h"
#include "support/command_state_test.h"

namespace adapters_test {

inline std::filesystem::path make_temp_dir() { return support::make_temp_dir("veltrin-adapters"); }

/// The environment a running process started with, as /proc shows it to
/// any process of the same user ("NAME=value" entries).
inline std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(file, entry, '\0');) entries.push_back(entry);
  return entries;
}

/// The entries of `environment` that hold any of `secrets`, for a failure
/// message; empty when none does.
inline std::vector<std::string> entries_holding(const std::vector<std::string>& environment,
                                                const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& entry : environment)
    for (const auto& secret : secrets)
      if (entry.find(secret) != std::string::npos) found.push_back(entry);
  return found;
}

class AdapterStateTest : public support::CommandStateTest {
 protected:
  // Commands come with each invoke (see below).
  void register_commands(app::CommandTable&) override {}

  void SetUp() override {
    CommandStateTest::SetUp();
    if (HasFatalFailure()) return;
    state_->feishu_worker = std::make_shared<WorkerSlot>(logs::Area("feishu_ws"));
    state_->wechat_personal_worker = std::make_shared<WorkerSlot>(logs::Area("wechat_personal"));
  }

  void TearDown() override {
    if (state_ && state_->feishu_worker) (void)state_->feishu_worker->clear();
    if (state_ && state_->wechat_personal_worker) (void)state_->wechat_personal_worker->clear();
    CommandStateTest::TearDown();
  }

  /// Runs a command through the real dispatcher over a table that `install`
  /// fills, and waits for its answer (async commands answer from a task).
  Result<json> invoke(const std::function<void(app::CommandTable&)>& install, std::string_view name, json args) {
    auto table = std::make_shared<app::CommandTable>();
    install(*table);
    app::Dispatcher dispatcher(table, *handle_);
    return await_answer(dispatcher, name, std::move(args));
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

  const std::filesystem::path& dir_ = data_dir();
  std::unique_ptr<app::AppHandle>& handle_ = app_;
};

}  // namespace adapters_test
