// The built-in server catalogue: listing with the installed row, installing
// once, never resetting the user's edits, and the clash with a custom row.
#include <gtest/gtest.h>

#include "mcp_fixture.h"

namespace {

using mcp_test::McpTest;

using BuiltinServers = McpTest;

TEST_F(BuiltinServers, TheCatalogueListsCodeGraphInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* description;
  };
  // Both rounds share one database, and server is null in each, so listing alone installs nothing.
  for (const Case& c : {Case{"en", "Code structure, symbol search, call chains, and impact analysis for the current "
                                   "project."},
                        Case{"zh-CN", "理解当前项目的代码结构、符号搜索、调用链和影响面分析。"}}) {
    set_ui_language(c.language);
    auto listed = invoke("list_builtin_mcp_servers");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const json& view = (*listed)[0];
    // argsJson is a string that itself holds JSON, hence the doubled escaping. Between the
    // languages only the description differs.
    EXPECT_EQ(view, json::parse(std::string(R"({"key":"codegraph","name":"CodeGraph","description":")") +
                                c.description +
                                R"(","transport":"stdio","command":"codegraph","argsJson":"[\"serve\",\"--mcp\",)"
                                R"(\"--path\",\".\"]","envJson":"{}","permissionLevel":"read_only","server":null})"));
  }
}

TEST_F(BuiltinServers, EnsureInstallsOnceDisabledAndKeepsTheUsersChanges) {
  auto first = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["source"], "builtin");
  EXPECT_EQ((*first)["builtinKey"], "codegraph");
  EXPECT_EQ((*first)["enabled"], false);
  EXPECT_EQ((*first)["url"], nullptr);
  EXPECT_EQ((*first)["permissionLevel"], "read_only");
  // The text ["serve","--mcp","--path","."] is 30 characters long without spaces.
  EXPECT_EQ((*first)["argsJson"].get<std::string>().size(), 30u);

  auto second = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_TRUE(second.ok());
  // Whole rows are compared, so a second call may neither add a row nor touch a field of the
  // first.
  EXPECT_EQ(*second, *first);

  std::string id = (*first)["id"];
  // Switching the server on stands for any edit by the user; the next ensure must return it still
  // enabled, not put back to the installed default.
  ASSERT_TRUE(invoke("set_mcp_server_enabled", {{"id", id}, {"enabled", true}}).ok());
  auto after_edit = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_TRUE(after_edit.ok());
  EXPECT_EQ((*after_edit)["enabled"], true);

  auto listed = invoke("list_builtin_mcp_servers");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["server"]["id"], id);
  EXPECT_EQ((*listed)[0]["server"]["enabled"], true);

  // Deleting returns the entry to not installed; ensuring again makes a new row.
  ASSERT_TRUE(invoke("delete_mcp_server", {{"id", id}}).ok());
  EXPECT_EQ((*invoke("list_builtin_mcp_servers"))[0]["server"], nullptr);
  auto again = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_TRUE(again.ok());
  // A new id and the switch off again show that nothing of the deleted row, including the edit, is
  // carried over.
  EXPECT_NE((*again)["id"], id);
  EXPECT_EQ((*again)["enabled"], false);
}

// Keys match exactly: the display name with its capitals is refused, and so is the right key with
// a leading blank. Each message follows the language set just before the call.
TEST_F(BuiltinServers, UnknownKeysAndNameClashesAreRefused) {
  set_ui_language("en");
  EXPECT_EQ(invoke("ensure_builtin_mcp_server", {{"key", "CodeGraph"}}).error(), "Built-in MCP server not found.");
  set_ui_language("zh-CN");
  EXPECT_EQ(invoke("ensure_builtin_mcp_server", {{"key", " codegraph"}}).error(), "找不到内置 MCP 服务");

  // A hand-made server named like the entry but not recognised as it.
  json custom = server_input("CodeGraph");
  // The entry's own command is codegraph, so this row shares its name but not its command.
  custom["command"] = "other";
  ASSERT_FALSE(add_server(custom).empty());
  auto clash = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_FALSE(clash.ok());
  // The clash surfaces as SQLite's own constraint text, in English although the interface is still
  // set to Chinese. Only that part is matched, so wording around it may vary.
  EXPECT_NE(clash.error().find("UNIQUE constraint failed: mcp_servers.name"), std::string::npos) << clash.error();
}

}  // namespace
