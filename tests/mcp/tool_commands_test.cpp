// Discovery and mirroring through the tool commands, against the real node
// test server: the views, the mirrored rows (names, descriptions, schemas,
// the user's enabled flag), removal of vanished tools, renames, name clashes
// and the order of the knowledge tool options.
#include <gtest/gtest.h>

#include "mcp/tool_mirroring.h"
#include "mcp_fixture.h"

namespace {

using mcp_test::McpTest;

json tool(const std::string& name, const json& extra = json::object()) {
  json t = extra;
  t["name"] = name;
  return t;
}

class ToolCommands : public McpTest {
 protected:
  /// Every MCP row: name -> (description, schema, enabled, metadata).
  std::map<std::string, std::vector<std::string>> mirrored() {
    return with_db([](sqlite::Connection& db) {
      std::map<std::string, std::vector<std::string>> rows;
      auto all = db.query_all(
          "SELECT name, description, parameters_schema, enabled, metadata FROM skills WHERE handler_type = 'mcp'",
          [](const sqlite::Statement& r) {
            return std::pair(r.column_text(0), std::vector<std::string>{r.column_text(1), r.column_text(2),
                                                                        r.column_text(3), r.column_text(4)});
          });
      for (auto& [name, row] : all.value()) rows[name] = row;
      return rows;
    });
  }

  /// Points an existing server at another script (the name and the rest stay).
  void rescript(const std::string& id, const std::string& name, const json& script) {
    auto updated = invoke("update_mcp_server", {{"id", id}, {"input", server_input(name, script)}});
    ASSERT_TRUE(updated.ok()) << updated.error();
  }

  void refresh(const std::string& id) {
    auto refreshed = invoke("refresh_mcp_server_tools", {{"id", id}});
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  }
};

TEST_F(ToolCommands, TestingAServerListsItsToolsAndWritesNothing) {
  std::string id = create_server("Files");
  auto tested = invoke("test_mcp_server", {{"id", id}});
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_EQ((*tested)["ok"], true);
  EXPECT_EQ((*tested)["message"], "Connected. 4 tools discovered.");
  EXPECT_EQ((*tested)["toolCount"], 4);
  const json& echo = (*tested)["tools"][0];
  EXPECT_EQ(echo, json::parse(R"({"name":"echo","description":"Echo the arguments",)"
                              R"("inputSchema":"{\"properties\":{\"text\":{\"type\":\"string\"}},\"type\":\"object\"}",)"
                              R"("skillId":null,"skillName":null,"enabled":null})"));
  EXPECT_TRUE(mirrored().empty());

  set_ui_language("zh-CN");
  EXPECT_EQ((*invoke("test_mcp_server", {{"id", id}}))["message"], "连接成功，发现 4 个工具。");
}

TEST_F(ToolCommands, ServersThatCannotAnswerGiveAFailedTestNotAFailedCommand) {
  json broken = server_input("Broken");
  broken["command"] = "veltrin-no-such-program";
  std::string missing = add_server(broken);
  std::string no_list = create_server("NoList", {{"listResult", {{"tools", {{"a", 1}}}}}});

  auto tested = invoke("test_mcp_server", {{"id", missing}});
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_EQ(*tested, json::parse(R"x({"ok":false,"message":"Failed to start MCP server Broken: program )x"
                                 R"x(`veltrin-no-such-program` was not found on PATH. Install it, or give its full )x"
                                 R"x(path.","toolCount":0,"tools":[]})x"));
  auto no_tools = invoke("test_mcp_server", {{"id", no_list}});
  ASSERT_TRUE(no_tools.ok());
  EXPECT_EQ((*no_tools)["message"], "MCP server returned no tools list.");

  // The same failure is the refresh command's error, and nothing is mirrored.
  auto refreshed = invoke("refresh_mcp_server_tools", {{"id", no_list}});
  ASSERT_FALSE(refreshed.ok());
  EXPECT_EQ(refreshed.error(), "MCP server returned no tools list.");
  EXPECT_EQ(invoke("test_mcp_server", {{"id", "mcp_server_none"}}).error(), "Query returned no rows");
}

TEST_F(ToolCommands, MirroringWritesOneRowPerToolWithItsNameDescriptionAndSchema) {
  json script = {{"tools",
                  {tool("Read-File", {{"description", "  Reads a file.  "}, {"inputSchema", {{"type", "object"}}}}),
                   tool("blank", {{"description", "   "}, {"inputSchema", nullptr}}), tool("bare"),
                   tool("数据", {{"description", 5}}), json("plain string"), json{{"name", 7}}}}};
  std::string id = create_server("Files Server", script);
  auto refreshed = invoke("refresh_mcp_server_tools", {{"id", id}});
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  ASSERT_EQ(refreshed->size(), 4u);

  auto rows = mirrored();
  ASSERT_EQ(rows.size(), 4u);
  std::string meta = R"({"serverId":")" + id + R"(","serverName":"Files Server","toolName":"Read-File"})";
  EXPECT_EQ(rows["mcp_files_server_read_file"],
            (std::vector<std::string>{"Reads a file. (MCP: Files Server / Read-File)", R"({"type":"object"})", "1",
                                      meta}));
  EXPECT_EQ(rows["mcp_files_server_blank"][0], "MCP tool blank from Files Server");
  EXPECT_EQ(rows["mcp_files_server_blank"][1], "null");
  EXPECT_EQ(rows["mcp_files_server_bare"][1], R"({"properties":{},"type":"object"})");
  EXPECT_EQ(rows["mcp_files_server_tool"][0], "MCP tool 数据 from Files Server");

  // The answer is the catalogue's JSON form, ordered by name.
  EXPECT_EQ((*refreshed)[0]["name"], "mcp_files_server_bare");
  EXPECT_EQ((*refreshed)[0]["id"], "skill_mcp_files_server_bare");
  EXPECT_EQ((*refreshed)[0]["handlerType"], "mcp");
  EXPECT_EQ((*refreshed)[0]["parametersSchema"], R"({"properties":{},"type":"object"})");
}

TEST_F(ToolCommands, RefreshKeepsTheUsersFlagAndRemovesToolsThatWentAway) {
  json two = {{"tools", {tool("keep", {{"description", "v1"}}), tool("drop")}}};
  std::string id = create_server("S", two);
  std::string other = create_server("T", {{"tools", {tool("drop")}}});
  refresh(id);
  refresh(other);
  int64_t created_at = with_db([](sqlite::Connection& db) {
    EXPECT_TRUE(db.execute("UPDATE skills SET enabled = 0, updated_at = 1 WHERE name = 'mcp_s_keep'").ok());
    return db.query_int("SELECT created_at FROM skills WHERE name = 'mcp_s_keep'").value();
  });

  json one = {{"tools", {tool("keep", {{"description", "v2"}})}}};
  rescript(id, "S", one);
  auto refreshed = invoke("refresh_mcp_server_tools", {{"id", id}});
  ASSERT_TRUE(refreshed.ok()) << refreshed.error();
  // The answer lists every server's MCP skills, not only the refreshed one's.
  std::vector<std::string> names;
  for (const auto& s : *refreshed) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_s_keep", "mcp_t_drop"}));

  auto rows = mirrored();
  EXPECT_EQ(rows.count("mcp_s_drop"), 0u);
  EXPECT_EQ(rows["mcp_s_keep"][0], "v2 (MCP: S / keep)");
  EXPECT_EQ(rows["mcp_s_keep"][2], "0");
  with_db([&](sqlite::Connection& db) {
    EXPECT_EQ(db.query_int("SELECT created_at FROM skills WHERE name = 'mcp_s_keep'").value(), created_at);
    EXPECT_GT(db.query_int("SELECT updated_at FROM skills WHERE name = 'mcp_s_keep'").value(), 1);
  });

  // An empty list removes every row of the server and no other.
  rescript(id, "S", {{"tools", json::array()}});
  refresh(id);
  rows = mirrored();
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.count("mcp_t_drop"), 1u);
}

TEST_F(ToolCommands, RenamedServersKeepOldRowNamesAndNameNewToolsAfterTheNewName) {
  std::string id = create_server("Alpha", {{"tools", {tool("x")}}});
  refresh(id);
  rescript(id, "Beta", {{"tools", {tool("x"), tool("y")}}});
  refresh(id);
  auto rows = mirrored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["mcp_alpha_x"][0], "MCP tool x from Beta");
  EXPECT_NE(rows["mcp_alpha_x"][3].find(R"("serverName":"Beta")"), std::string::npos);
  EXPECT_EQ(rows.count("mcp_beta_y"), 1u);
}

TEST_F(ToolCommands, NamesHeldByOtherSkillsGetANumberAndToolsThatSanitiseAlikeShareARow) {
  insert_skill("skill_mcp_a_b", "mcp_a_b", "builtin");
  insert_skill("skill_mcp_a_b_2", "mcp_a_b_2", "command");
  std::string id = create_server("A", {{"tools", {tool("b"), tool("x y"), tool("X-Y", {{"description", "last"}})}}});
  refresh(id);
  auto rows = mirrored();
  EXPECT_EQ(rows.count("mcp_a_b_3"), 1u);
  ASSERT_EQ(rows.count("mcp_a_x_y"), 1u);
  EXPECT_EQ(rows["mcp_a_x_y"][0], "last (MCP: A / X-Y)");
  EXPECT_EQ(rows.size(), 2u);
}

// A new mirror never lands on a row it does not own: a script skill whose id
// happens to be the mirror's, or the mirror of another server whose name
// sanitises alike.
TEST_F(ToolCommands, MirroringNeverTakesOverAnotherSkillsRow) {
  insert_skill("skill_mcp_s_t", "my_script", "command");
  std::string first = create_server("S", {{"tools", {tool("t")}}});
  refresh(first);
  std::string second = create_server("s!", {{"tools", {tool("t")}}});
  refresh(second);

  auto script = with_db([](sqlite::Connection& db) {
    return db.query_row("SELECT name || '|' || handler_type || '|' || COALESCE(metadata, '') FROM skills WHERE id = ?1",
                        [](const sqlite::Statement& r) { return r.column_text(0); }, "skill_mcp_s_t");
  });
  ASSERT_TRUE(script.ok()) << script.error();
  EXPECT_EQ(script.value(), "my_script|command|");
  auto rows = mirrored();
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_EQ(rows.count("mcp_s_t_2"), 1u);
  ASSERT_EQ(rows.count("mcp_s_t_3"), 1u);
  EXPECT_NE(rows["mcp_s_t_2"][3].find(first), std::string::npos) << rows["mcp_s_t_2"][3];
  EXPECT_NE(rows["mcp_s_t_3"][3].find(second), std::string::npos) << rows["mcp_s_t_3"][3];

  // Refreshing either keeps each on its own row.
  refresh(first);
  refresh(second);
  EXPECT_EQ(mirrored(), rows);
}

TEST(SanitizeNamePart, KeepsLowerCaseAsciiWordsJoinedByOneUnderscore) {
  const std::pair<const char*, const char*> cases[] = {
      {"My Server", "my_server"}, {"Read File (beta)", "read_file_beta"}, {"__a__b__", "a_b"},
      {"Ünïcode", "n_code"},      {"数据", "tool"},                         {"!!!", "tool"},
      {"", "tool"},               {"A1_b2", "a1_b2"},
  };
  for (auto [input, expected] : cases) EXPECT_EQ(mcp::sanitize_name_part(input), expected) << input;
}

TEST_F(ToolCommands, ListingAServersToolsReadsTheMirrorSortedByToolName) {
  std::string id = create_server("S", {{"tools", {tool("beta"), tool("Zeta"), tool("alpha")}}});
  auto before = invoke("list_mcp_server_tools", {{"id", id}});
  ASSERT_TRUE(before.ok()) << before.error();
  EXPECT_TRUE(before->empty());
  refresh(id);
  auto listed = invoke("list_mcp_server_tools", {{"id", id}});
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const auto& v : *listed) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
  EXPECT_EQ((*listed)[0]["skillId"], "skill_mcp_s_zeta");
  EXPECT_EQ((*listed)[0]["enabled"], true);
  EXPECT_EQ(json::parse((*listed)[0]["inputSchema"].get<std::string>())["type"], "object");
  EXPECT_EQ(invoke("list_mcp_server_tools", {{"id", "mcp_server_none"}}).error(), "Query returned no rows");
}

TEST_F(ToolCommands, TestEnableRefreshEnablesOnlyAServerThatAnswers) {
  json broken = server_input("Broken", json::object(), false);
  broken["command"] = "veltrin-no-such-program";
  std::string failing = add_server(broken);
  auto failed = invoke("test_enable_refresh_mcp_server", {{"id", failing}});
  ASSERT_TRUE(failed.ok()) << failed.error();
  EXPECT_EQ((*failed)["server"]["enabled"], false);
  EXPECT_EQ((*failed)["test"]["ok"], false);
  EXPECT_EQ((*failed)["tools"], json::array());
  EXPECT_EQ((*failed)["skills"], json::array());

  std::string id = create_server("Good", {{"tools", {tool("one"), tool("two")}}}, false);
  auto done = invoke("test_enable_refresh_mcp_server", {{"id", id}});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ((*done)["server"]["enabled"], true);
  EXPECT_EQ((*done)["test"]["message"], "Enabled and refreshed 2 tools.");
  EXPECT_EQ((*done)["test"]["toolCount"], 2);
  EXPECT_EQ((*done)["test"]["tools"], (*done)["tools"]);
  EXPECT_EQ((*done)["tools"][0]["skillName"], "mcp_good_one");
  EXPECT_EQ((*done)["skills"].size(), 2u);
  std::vector<std::string> keys;
  for (const auto& item : done->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"server", "test", "tools", "skills"}));
}

TEST_F(ToolCommands, KnowledgeToolOptionsOrderEnabledServersThenEnabledSkills) {
  std::string on = create_server("On", {{"tools", {tool("a"), tool("b")}}});
  std::string off = create_server("Off", {{"tools", {tool("c")}}});
  std::string gone = create_server("Gone", {{"tools", {tool("d")}}});
  for (const auto& id : {on, off, gone}) refresh(id);
  ASSERT_TRUE(invoke("set_mcp_server_enabled", {{"id", off}, {"enabled", false}}).ok());
  with_db([&](sqlite::Connection& db) {
    EXPECT_TRUE(db.execute("UPDATE skills SET enabled = 0 WHERE name = 'mcp_on_a'").ok());
    // The server goes, its row stays (as after a failed deletion).
    EXPECT_TRUE(db.execute("DELETE FROM mcp_servers WHERE id = ?1", gone).ok());
  });
  auto options = invoke("list_mcp_knowledge_tool_options");
  ASSERT_TRUE(options.ok()) << options.error();
  std::vector<std::string> order;
  for (const auto& o : *options) order.push_back(o["skillName"]);
  EXPECT_EQ(order, (std::vector<std::string>{"mcp_on_b", "mcp_on_a", "mcp_off_c"}));
  const json& first = (*options)[0];
  EXPECT_EQ(first["serverId"], on);
  EXPECT_EQ(first["serverName"], "On");
  EXPECT_EQ(first["serverEnabled"], true);
  EXPECT_EQ(first["toolName"], "b");
  EXPECT_EQ(first["inputSchema"], R"({"properties":{},"type":"object"})");
  EXPECT_EQ(first["permissionLevel"], "safe");
}

}  // namespace
