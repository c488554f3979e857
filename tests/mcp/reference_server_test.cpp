// The client against a published MCP server built on the official SDK
// (installed by `npm ci` in tests/fakes/mcp): the handshake it accepts, its
// tools mirrored as skills, and tool calls that each start a new server
// process and still see what the previous one stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "mcp/tool_call.h"
#include "mcp/tool_mirroring.h"
#include "mcp_fixture.h"

namespace {

using mcp_test::McpTest;

// The path is worked out from the scripted fake server's own location, so the installed package is
// looked for in the `mcp` folder next to that script.
std::filesystem::path memory_server_script() {
  return fakes::mcp_server_script().parent_path() / "mcp" / "node_modules" / "@modelcontextprotocol" /
         "server-memory" / "dist" / "index.js";
}

class ReferenceServer : public McpTest {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so the base set-up and the test body are not run when the
    // package is absent.
    if (!std::filesystem::exists(memory_server_script())) {
      GTEST_SKIP() << "the reference server is not installed: run `npm ci` in tests/fakes/mcp";
    }
    McpTest::SetUp();
  }

  // Finds the mirrored skill row by the tool's own name on the server, not by the prefixed skill
  // name, and calls the tool through that row.
  mcp::ToolCallOutcome call(const std::string& server_id, const std::string& tool, const json& arguments) {
    return with_db([&](sqlite::Connection& db) {
      auto rows = mcp::server_skills_by_tool(db, server_id);
      EXPECT_TRUE(rows.ok());
      return mcp::call_tool(db, rows.value()[tool], arguments, false);
    });
  }
};

TEST_F(ReferenceServer, ItsToolsAreMirroredAndCalledAcrossFreshProcesses) {
  json input = server_input("Memory");
  input["argsJson"] = json::array({memory_server_script().string()}).dump();
  // The graph is kept in a file under the test's own directory. It is all that the separate server
  // processes share, so the later read depends on it.
  input["envJson"] = json{{"MEMORY_FILE_PATH", (dir_ / "memory.jsonl").string()}}.dump();
  input["enabled"] = false;
  std::string id = add_server(input);

  auto enabled = invoke("test_enable_refresh_mcp_server", {{"id", id}});
  ASSERT_TRUE(enabled.ok()) << enabled.error();
  ASSERT_EQ((*enabled)["test"]["ok"], true) << (*enabled)["test"]["message"];
  std::vector<std::string> names;
  // A skill name joins `mcp`, the server's name in lower case and the tool's name: "Memory" and
  // `read_graph` give `mcp_memory_read_graph`.
  for (const auto& skill : (*enabled)["skills"]) names.push_back(skill["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp_memory_create_entities"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp_memory_read_graph"), names.end());

  auto created = call(id, "create_entities",
                      {{"entities", {{{"name", "Veltrin"}, {"entityType", "project"}, {"observations", {"uses MCP"}}}}}});
  ASSERT_FALSE(created.is_error) << created.text;

  auto graph = call(id, "read_graph", json::object());
  ASSERT_FALSE(graph.is_error) << graph.text;
  EXPECT_NE(graph.text.find("uses MCP"), std::string::npos) << graph.text;

  // A string where the tool wants a list comes back as an outcome marked as an error.
  auto refused = call(id, "create_entities", {{"entities", "not a list"}});
  EXPECT_TRUE(refused.is_error) << refused.text;
}

}  // namespace
