// One MCP tool call as tool execution makes it: through a mirrored skill's
// metadata to its server, with the server's sealed environment opened for
// the start, and every failure turned into an error outcome.
#include <gtest/gtest.h>

#include "mcp/tool_call.h"
#include "mcp/tool_mirroring.h"
#include "mcp_fixture.h"

namespace {

using mcp_test::McpTest;

class ToolCall : public McpTest {
 protected:
  skills::SkillRecord mirrored_skill(const std::string& server_id, const std::string& tool_name) {
    return with_db([&](sqlite::Connection& db) {
      auto rows = mcp::server_skills_by_tool(db, server_id);
      EXPECT_TRUE(rows.ok());
      return rows.value()[tool_name];
    });
  }

  mcp::ToolCallOutcome call(const skills::SkillRecord& skill, const json& arguments, bool is_zh = false) {
    return with_db([&](sqlite::Connection& db) { return mcp::call_tool(db, skill, arguments, is_zh); });
  }
};

TEST_F(ToolCall, RunsTheToolOfAMirroredSkillWithItsArgumentsAndSecrets) {
  json input = server_input("S");
  input["envJson"] = R"({"SERVICE_TOKEN":"tok-0123456789abcdef"})";
  std::string id = add_server(input);
  ASSERT_TRUE(invoke("refresh_mcp_server_tools", {{"id", id}}).ok());

  auto echoed = call(mirrored_skill(id, "echo"), {{"text", "hi"}, {"n", 1}});
  EXPECT_FALSE(echoed.is_error);
  EXPECT_EQ(echoed.text, R"({"n":1,"text":"hi"})");

  // The server received the secret in clear, though it is sealed at rest.
  auto env = call(mirrored_skill(id, "env"), {{"name", "SERVICE_TOKEN"}});
  EXPECT_FALSE(env.is_error);
  EXPECT_EQ(env.text, "tok-0123456789abcdef");
}

TEST_F(ToolCall, ResultsAreReadByTheirIsErrorFlagAndTheirText) {
  json results = {
      {"flagged", {{"content", {{{"type", "text"}, {"text", "bad input"}}}}, {"isError", true}}},
      {"flagged_blank", {{"content", {{{"type", "text"}, {"text", "  "}}}}, {"isError", true}}},
      {"text_flag", {{"content", {{{"type", "text"}, {"text", "fine"}}}}, {"isError", "true"}}},
      {"blank", {{"content", {{{"type", "text"}, {"text", " \n"}}}}}},
      {"padded", {{"content", {{{"type", "text"}, {"text", "  kept  "}}}}}},
  };
  json tools = json::array();
  for (const auto& [name, result] : results.items()) tools.push_back({{"name", name}});
  std::string id = create_server("S", {{"tools", tools}, {"callResults", results}});
  ASSERT_TRUE(invoke("refresh_mcp_server_tools", {{"id", id}}).ok());

  struct Case {
    const char* tool;
    bool is_zh;
    bool is_error;
    const char* text;
  };
  const Case cases[] = {
      {"flagged", false, true, "bad input"},
      {"flagged_blank", false, true, "MCP tool returned an error."},
      {"flagged_blank", true, true, "MCP 工具返回错误"},
      {"text_flag", false, false, "fine"},
      {"blank", false, false, "(MCP tool completed with no output.)"},
      {"blank", true, false, "(MCP 工具执行完成，但没有输出。)"},
      {"padded", false, false, "  kept  "},
  };
  for (const Case& c : cases) {
    auto outcome = call(mirrored_skill(id, c.tool), json::object(), c.is_zh);
    EXPECT_EQ(outcome.is_error, c.is_error) << c.tool;
    EXPECT_EQ(outcome.text, c.text) << c.tool;
  }
}

TEST_F(ToolCall, FailuresBeforeAndDuringTheExchangeAreErrorOutcomes) {
  std::string id = create_server("S", {{"crash", {"tools/call"}}});
  ASSERT_TRUE(invoke("refresh_mcp_server_tools", {{"id", id}}).ok());
  skills::SkillRecord skill = mirrored_skill(id, "echo");

  auto crashed = call(skill, json::object());
  EXPECT_TRUE(crashed.is_error);
  EXPECT_EQ(crashed.text, "MCP server closed stdout before responding.\nstatus: exit status: 7");

  skills::SkillRecord no_metadata = skill;
  no_metadata.metadata.reset();
  skills::SkillRecord bad_metadata = skill;
  bad_metadata.metadata = R"({"serverId":"x"})";
  skills::SkillRecord other_server = skill;
  other_server.metadata = R"({"serverId":"mcp_server_gone","toolName":"echo"})";
  struct Case {
    const char* label;
    const skills::SkillRecord* skill;
    bool is_zh;
    std::string text;
  };
  const Case cases[] = {
      {"no metadata", &no_metadata, false, "MCP skill is missing metadata."},
      {"no metadata, Chinese", &no_metadata, true, "MCP 技能缺少元数据"},
      {"metadata without toolName", &bad_metadata, false, "missing field `toolName`"},
      {"server deleted", &other_server, false, "Query returned no rows"},
  };
  for (const Case& c : cases) {
    auto outcome = call(*c.skill, json::object(), c.is_zh);
    EXPECT_TRUE(outcome.is_error) << c.label;
    EXPECT_EQ(outcome.text, c.text) << c.label;
  }

  ASSERT_TRUE(invoke("set_mcp_server_enabled", {{"id", id}, {"enabled", false}}).ok());
  auto disabled = call(skill, json::object(), true);
  EXPECT_TRUE(disabled.is_error);
  EXPECT_EQ(disabled.text, "MCP 服务未启用");
}

}  // namespace
