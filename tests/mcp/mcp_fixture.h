// The shared application state (support::CommandStateTest) with the MCP
// commands, and helpers to make servers that run the scripted test server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "fakes/fake_mcp_server.h"
#include "mcp/register_commands.h"
#include "mcp/stdio_client.h"
#include "support/command_state_test.h"

namespace mcp_test {

inline std::filesystem::path make_temp_dir() { return support::make_temp_dir("veltrin-mcp"); }

/// Short enough that a hanging server fails a test quickly, long enough for
/// node to start on a loaded machine.
inline constexpr std::chrono::milliseconds kTestRequestTimeout{10'000};

class McpTest : public support::CommandStateTest {
 protected:
  void register_commands(app::CommandTable& table) override { mcp::register_commands(table); }

  void SetUp() override {
    mcp::set_request_timeout_for_testing(kTestRequestTimeout);
    CommandStateTest::SetUp();
  }

  void TearDown() override {
    CommandStateTest::TearDown();
    mcp::set_request_timeout_for_testing(std::nullopt);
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

  const std::filesystem::path& dir_ = data_dir();
};

}  // namespace mcp_test
