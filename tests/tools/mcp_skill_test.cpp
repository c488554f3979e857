/*
 * Sends skills with the handler type mcp through execute_skill and checks the status and result it
 * returns. The fixture stores a server row whose launch arguments carry scripted answers, then
 * builds a skill record whose metadata points at that row. One test covers servers that answer,
 * the other covers failures that come before a tool can. Both also read skill_invocations to see
 * that the outcome was stored.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/database.h"
#include "fakes/fake_mcp_server.h"
#include "platform/ids.h"
#include "sessions/session_db.h"
#include "skills/execution.h"

namespace {

using skills::SkillRecord;
using skills::execution::SkillInvocation;

// MCP-backed skills through the executor, against the test MCP server.
class McpSkill : public testing::Test {
 protected:
  void SetUp() override {
    session = db.add_session(db.add_agent("Tooling"));
    auto opened = db::open_plain_connection(db.state().db_file);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // A second connection to the same database file, so rows read back through db are ones the
    // executor has committed.
    engine = opened.take_value();
  }

  std::string add_server(const json& script, bool enabled = true) {
    std::string id = ids::new_prefixed_id("mcp_server");
    // The prefix mcp_server_ is 11 characters long, so substr(11, 8) takes the first 8 after it
    // for the name.
    db.exec("INSERT INTO mcp_servers (id, name, enabled, transport, command, args_json, env_json, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, 'stdio', 'node', ?4, '{}', 1, 1)",
            id, "srv-" + id.substr(11, 8), enabled ? 1 : 0, fakes::mcp_server_args(script));
    return id;
  }

  // add_skill is given just the name; the handler type and metadata are set on the returned
  // record, where a test can change them.
  SkillRecord mirrored(const std::string& server_id, const std::string& tool) {
    SkillRecord skill;
    skill.name = "mcp_" + tool;
    skill.id = db.add_skill(skill.name);
    skill.handlerType = "mcp";
    skill.permissionLevel = "safe";
    skill.metadata = jsonx::dump(json{{"serverId", server_id}, {"serverName", "srv"}, {"toolName", tool}});
    return skill;
  }

  SkillInvocation run(const SkillRecord& skill, const std::string& arguments) {
    return skills::execution::execute_skill(engine, session, skill, arguments, std::nullopt, "req-mcp");
  }

  testdb::SessionDb db;
  sqlite::Connection engine;
  std::string session;
};

TEST_F(McpSkill, TheToolsAnswerBecomesTheResultAndItsErrorFlagTheStatus) {
  // The two isError values differ in type: the boolean true makes the call an error, the string
  // "true" does not.
  json script = {{"callResults",
                  {{"flagged", {{"content", json::array({{{"type", "text"}, {"text", "tool says no"}}})},
                                {"isError", true}}},
                   {"flagged_as_text", {{"content", json::array({{{"type", "text"}, {"text", " fine "}}})},
                                        {"isError", "true"}}}}}};
  std::string server = add_server(script);
  struct Case {
    std::string tool;
    std::string arguments;
    std::string status;
    std::string result;
  };
  // The script has no echo entry, and echo returns its arguments: the keys come back sorted, and
  // text that does not parse arrives as {}. The spaces around "fine" must survive.
  const std::vector<Case> cases = {
      {"echo", R"({"text":"hi","a":1})", "success", R"({"a":1,"text":"hi"})"},
      {"echo", "not json", "success", "{}"},
      {"flagged", "{}", "error", "tool says no"},
      {"flagged_as_text", "{}", "success", " fine "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    SkillInvocation record = run(mirrored(server, c.tool), c.arguments);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.result, c.result);
    EXPECT_EQ(db.text("SELECT status FROM skill_invocations WHERE id = ?1", record.id), c.status);
  }
}

TEST_F(McpSkill, AServerThatCannotBeUsedIsAnErrorWithItsReason) {
  std::string disabled = add_server(json::object(), false);
  SkillRecord gone = mirrored("mcp_server_deleted", "echo");
  SkillRecord no_metadata = mirrored(disabled, "echo");
  // The server behind this record is disabled too, so the message expected below shows that
  // missing metadata is reported first.
  no_metadata.metadata.reset();

  SkillInvocation off = run(mirrored(disabled, "echo"), "{}");
  EXPECT_EQ(off.status, "error");
  EXPECT_EQ(off.result, "MCP server is disabled.");
  SkillInvocation missing = run(gone, "{}");
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(missing.result, "Query returned no rows");
  SkillInvocation bare = run(no_metadata, "{}");
  EXPECT_EQ(bare.status, "error");
  EXPECT_EQ(bare.result, "MCP skill is missing metadata.");
  // A call that fails before reaching a tool still leaves its row, one for each of the three runs.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM skill_invocations WHERE status = 'error'"), 3);
}

}  // namespace
