// A real application state for the MCP tests: a seeded database in a
// temporary data directory (so the secret store has a home), the MCP
// commands in a command table driven by the real dispatcher, and helpers to
// make servers that run the scripted test server.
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
#include "fakes/fake_mcp_server.h"
#include "fakes/fake_shell.h"
#include "mcp/register_commands.h"
#include "mcp/stdio_client.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace mcp_test {

inline std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrin-mcp-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return std::filesystem::path(pattern);
}

/// Short enough that a hanging server fails a test quickly, long enough for
/// node to start on a loaded machine.
inline constexpr std::chrono::milliseconds kTestRequestTimeout{10'000};

class McpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::set_for_testing("LC_ALL", std::nullopt);
    env::set_for_testing("LC_MESSAGES", std::nullopt);
    env::set_for_testing("LANG", "en_US.UTF-8");
    mcp::set_request_timeout_for_testing(kTestRequestTimeout);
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

    auto table = std::make_shared<app::CommandTable>();
    mcp::register_commands(*table);
    shell_ = std::make_shared<FakeShell>();
    app::AppHandle handle(shell_);
    handle.manage(state_);
    dispatcher_ = std::make_unique<app::Dispatcher>(table, handle);
  }

  void TearDown() override {
    dispatcher_.reset();
    state_.reset();
    shell_.reset();
    mcp::set_request_timeout_for_testing(std::nullopt);
    env::clear_testing_overrides();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  /// Runs a command through the real dispatcher (all MCP commands answer
  /// inside the call).
  Result<json> invoke(std::string_view name, json args = json::object()) {
    std::optional<Result<json>> answer;
    bool known = dispatcher_->invoke(name, args, [&](Result<json> reply) { answer.emplace(std::move(reply)); });
    if (!known) return fail("unknown command");
    if (!answer) return fail("no answer inside the call");
    return std::move(*answer);
  }

  template <class F>
  auto with_db(F work) {
    auto guard = state_->db.lock();
    EXPECT_TRUE(guard.ok());
    return work(**guard);
  }

  void set_ui_language(const std::string& language) {
    with_db([&](sqlite::Connection& db) { ASSERT_TRUE(settings::upsert_app_setting(db, "ui.language", language).ok()); });
  }

  /// The page form of a server that runs the test server with `script`.
  static json server_input(const std::string& name, const json& script = json::object(), bool enabled = true) {
    return {{"name", name},
            {"enabled", enabled},
            {"transport", "stdio"},
            {"command", "node"},
            {"argsJson", fakes::mcp_server_args(script)},
            {"envJson", ""},
            {"permissionLevel", "safe"}};
  }

  /// Creates a server from a page form through the command; its id.
  std::string add_server(const json& input) {
    auto created = invoke("create_mcp_server", {{"input", input}});
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    return created.ok() ? (*created)["id"].get<std::string>() : std::string();
  }

  std::string create_server(const std::string& name, const json& script = json::object(), bool enabled = true) {
    return add_server(server_input(name, script, enabled));
  }

  /// A skill row of another handler type, to take a name.
  void insert_skill(const std::string& id, const std::string& name, const std::string& handler_type) {
    with_db([&](sqlite::Connection& db) {
      auto inserted = db.execute(
          "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
          "created_at, updated_at) VALUES (?1, ?2, '', 1, '{}', ?3, 'safe', 1, 1)",
          id, name, handler_type);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
  }

  std::filesystem::path dir_;
  std::shared_ptr<FakeShell> shell_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace mcp_test
