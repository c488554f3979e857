// The server commands through the real dispatcher on a real database: the
// form's checks and normalisation, the listing rule, the not-found texts,
// what an update and a delete do to the mirrored skills, and environment
// secrets that are sealed at rest and masked on the page.
#include <gtest/gtest.h>

#include "mcp/env_secrets.h"
#include "mcp/server_commands.h"
#include "mcp/server_record.h"
#include "mcp_fixture.h"
#include "platform/text.h"

namespace {

using mcp_test::McpTest;

class ServerCommands : public McpTest {
 protected:
  // A complete form that passes every check, so a test can spoil or change one field and know that
  // field is the cause. `url` is left out because the form may omit it.
  json input(const std::string& name) {
    return {{"name", name},      {"enabled", true},      {"transport", "stdio"}, {"command", "node"},
            {"argsJson", "[]"}, {"envJson", "{}"},       {"permissionLevel", "safe"}};
  }

  // Reads one column straight from the table, past the commands and their masking. Numbers come
  // back as text, so an enabled row reads "1". A missing row fails the test and gives an empty
  // string.
  std::string stored(const std::string& column, const std::string& table, const std::string& id) {
    // Column and table names are fixed by the tests, never input.
    return with_db([&](sqlite::Connection& db) {
      auto value = db.query_row("SELECT " + column + " FROM " + table + " WHERE id = ?1",
                                [](const sqlite::Statement& r) { return r.column_text(0); }, id);
      EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error());
      return value.value_or("");
    });
  }

  // Writes a skill row as if a listing had mirrored it, without starting a server. The row belongs
  // to a server only through `serverId` in its metadata, and that server need not exist. The id
  // serves as the name too, and a small `updated_at` such as 5 lets a test see whether a command
  // touched the row.
  void insert_mirrored_skill(const std::string& id, const std::string& server_id, int64_t updated_at) {
    with_db([&](sqlite::Connection& db) {
      auto inserted = db.execute(
          "INSERT INTO skills (id, name, description, enabled, parameters_schema, handler_type, permission_level, "
          "metadata, created_at, updated_at) VALUES (?1, ?1, '', 1, '{}', 'mcp', 'safe', ?2, 1, ?3)",
          id, R"({"serverId":")" + server_id + R"(","serverName":"S","toolName":"t"})", updated_at);
      ASSERT_TRUE(inserted.ok()) << inserted.error();
    });
  }
};

TEST_F(ServerCommands, CreateTrimsNormalisesAndAnswersTheRowInDeclaredOrder) {
  json form = input("  Files Server \t");
  form["command"] = "  node  ";
  // Parsing and writing the text again drops the spaces and sorts the keys of nested objects, so
  // `z` before `b` is stored as `b` before `z`. The order of the array's elements stays.
  form["argsJson"] = R"(  [ "a" ,  {"z":1, "b":2} ] )";
  // `ALPHA` is given twice and the last value wins, so "3" is kept and "2" is gone.
  form["envJson"] = R"({"ZED":"1", "ALPHA":"2", "ALPHA":"3"})";
  auto created = invoke("create_mcp_server", {{"input", form}});
  ASSERT_TRUE(created.ok()) << created.error();
  const json& s = *created;
  EXPECT_EQ(s["name"], "Files Server");
  EXPECT_EQ(s["command"], "node");
  EXPECT_EQ(s["argsJson"], R"(["a",{"b":2,"z":1}])");
  EXPECT_EQ(s["envJson"], R"({"ALPHA":"3","ZED":"1"})");
  EXPECT_EQ(s["url"], nullptr);
  EXPECT_EQ(s["source"], "custom");
  EXPECT_EQ(s["builtinKey"], nullptr);
  EXPECT_EQ(s["createdAt"], s["updatedAt"]);
  // `rfind` with position 0 can match only at the start, so this checks the prefix of the id.
  EXPECT_EQ(s["id"].get<std::string>().rfind("mcp_server_", 0), 0u);
  std::vector<std::string> keys;
  // The keys are gathered in the order the answer holds them and compared as a list, so a field
  // added, dropped or moved fails here.
  for (const auto& item : s.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "enabled", "transport", "command", "argsJson", "envJson",
                                            "url", "permissionLevel", "source", "builtinKey", "createdAt",
                                            "updatedAt", "lastStartFailure"}));

  // Blank JSON texts become the empty array and object; an empty url stays.
  json blank = input("Blank");
  blank["argsJson"] = "  ";
  blank["envJson"] = "";
  // An empty url is kept as an empty string, while a form without one, as above, is answered with
  // null.
  blank["url"] = "";
  auto second = invoke("create_mcp_server", {{"input", blank}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)["argsJson"], "[]");
  EXPECT_EQ((*second)["envJson"], "{}");
  EXPECT_EQ((*second)["url"], "");
}

TEST_F(ServerCommands, TheFormIsCheckedInOrderAndNothingIsWrittenOnFailure) {
  struct Case {
    const char* language;
    const char* key;
    json value;
    std::string expected;
  };
  // Each row spoils one field of a valid form. The ideographic space counts as blank when a name
  // is trimmed, but transport and permission level are compared exactly: " stdio" and "Safe" are
  // refused, not trimmed or folded. The two messages about the JSON shape are English in either
  // interface language.
  const Case cases[] = {
      {"en", "name", " \u3000 ", "Name is required."},
      {"zh-CN", "name", "", "名称不能为空"},
      {"en", "transport", "STDIO", "Only stdio MCP servers are supported in this version."},
      {"zh-CN", "transport", " stdio", "当前版本仅支持 stdio MCP 服务"},
      {"en", "command", "   ", "Command is required."},
      {"zh-CN", "command", "", "命令不能为空"},
      {"en", "permissionLevel", "Safe", "Invalid permission level."},
      {"zh-CN", "permissionLevel", "admin", "权限级别无效"},
      {"zh-CN", "argsJson", R"({"a":1})", "Expected a JSON array."},
      {"en", "envJson", "[1]", "Expected a JSON object."},
  };
  for (const Case& c : cases) {
    set_ui_language(c.language);
    json form = input("Server");
    form[c.key] = c.value;
    auto created = invoke("create_mcp_server", {{"input", form}});
    ASSERT_FALSE(created.ok()) << c.key;
    EXPECT_EQ(created.error(), c.expected) << c.key;
  }
  // Reader failures: the reader's message, then " at line N column M";
  // trailing text after the value fails too.
  struct Syntax {
    const char* key;
    const char* text;
    const char* where;
  };
  // Columns count from 1. "[1," has three characters, so its missing rest is reported at column 4;
  // in "[] []" column 4 is the second opening bracket; in the object the unquoted `B` stands after
  // two spaces on the third line.
  for (const Syntax& c : {Syntax{"argsJson", "[1,", " at line 1 column 4"}, Syntax{"argsJson", "[] []", " at line 1 column 4"},
                          Syntax{"envJson", "{\n  \"A\": 1,\n  B: 2\n}", " at line 3 column 3"}}) {
    json form = input("Server");
    form[c.key] = c.text;
    auto created = invoke("create_mcp_server", {{"input", form}});
    ASSERT_FALSE(created.ok()) << c.text;
    const std::string& error = created.error();
    EXPECT_TRUE(text::ends_with(error, c.where)) << error;
    // "parse error" is wording from the JSON library's exception text, which must not reach the
    // page.
    EXPECT_EQ(error.find("parse error"), std::string::npos) << error;
    EXPECT_GT(error.size(), std::string_view(c.where).size()) << "the reader's own message comes first";
  }
  // One listing after all the refusals covers every case above: had any of them written its row
  // before failing, it would show here.
  auto listed = invoke("list_mcp_servers");
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST_F(ServerCommands, TheDispatcherRefusesMalformedInputBeforeTheBody) {
  // Two required fields are missing, and the refusal is expected to name `transport`, the earlier
  // of the two in the form.
  json missing = input("A");
  missing.erase("transport");
  missing.erase("permissionLevel");
  auto refused = invoke("create_mcp_server", {{"input", missing}});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("missing field `transport`"), std::string::npos) << refused.error();

  auto not_object = invoke("create_mcp_server", {{"input", "text"}});
  ASSERT_FALSE(not_object.ok());
  EXPECT_NE(not_object.error().find("`input`"), std::string::npos) << not_object.error();

  // The optional url is still checked for its type: a number is refused, while null means the same
  // as leaving it out. A field the form doesn't know is ignored, not refused.
  json url_number = input("A");
  url_number["url"] = 5;
  EXPECT_FALSE(invoke("create_mcp_server", {{"input", url_number}}).ok());
  json url_null = input("A");
  url_null["url"] = nullptr;
  url_null["unknown"] = true;
  auto accepted = invoke("create_mcp_server", {{"input", url_null}});
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ((*accepted)["url"], nullptr);
}

TEST_F(ServerCommands, NamesAreUniqueAfterTrimming) {
  ASSERT_TRUE(invoke("create_mcp_server", {{"input", input("Files")}}).ok());
  // The name is trimmed before it is written, so " Files " meets the existing "Files" at the
  // table's unique constraint, and the database's own message is passed on.
  auto again = invoke("create_mcp_server", {{"input", input(" Files ")}});
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().find("UNIQUE constraint failed: mcp_servers.name"), std::string::npos) << again.error();

  std::string other = add_server(input("Other"));
  auto renamed = invoke("update_mcp_server", {{"id", other}, {"input", input("Files")}});
  ASSERT_FALSE(renamed.ok());
  EXPECT_NE(renamed.error().find("UNIQUE constraint failed"), std::string::npos);
  // The refused update must leave the row as it was, old name included.
  EXPECT_EQ(stored("name", "mcp_servers", other), "Other");
}

TEST_F(ServerCommands, ListingPutsEnabledFirstThenNamesByteWiseAndHidesBuiltIns) {
  // By name alone "aardvark" would lead the list; being disabled puts it last. Between the enabled
  // two, "Zulu" precedes "beta" because an upper-case `Z` has a smaller byte value than a
  // lower-case `b`.
  json disabled = input("aardvark");
  disabled["enabled"] = false;
  add_server(disabled);
  add_server(input("beta"));
  add_server(input("Zulu"));
  // This row exists in the same table but must not appear in the expected names below.
  ASSERT_TRUE(invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}}).ok());
  auto listed = invoke("list_mcp_servers");
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> names;
  for (const auto& s : *listed) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Zulu", "beta", "aardvark"}));
}

TEST_F(ServerCommands, UnknownIdsAnswerNotFoundInTheInterfaceLanguage) {
  struct Case {
    const char* language;
    const char* text;
  };
  for (const Case& c : {Case{"en", "MCP server not found."}, Case{"zh-CN", "找不到 MCP 服务"}}) {
    set_ui_language(c.language);
    auto toggled = invoke("set_mcp_server_enabled", {{"id", "mcp_server_none"}, {"enabled", true}});
    ASSERT_FALSE(toggled.ok());
    EXPECT_EQ(toggled.error(), c.text);
    auto updated = invoke("update_mcp_server", {{"id", "mcp_server_none"}, {"input", input("X")}});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), c.text);
  }
  // Deleting an id that has no row is a success with a null answer, unlike the toggle and the
  // update above, so repeating a delete does no harm.
  auto deleted = invoke("delete_mcp_server", {{"id", "mcp_server_none"}});
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(*deleted, nullptr);
}

TEST_F(ServerCommands, EnablingMovesOnlyTheServer) {
  std::string id = add_server(input("S"));
  insert_mirrored_skill("skill_mcp_s_t", id, 5);
  // Setting the time back to 1 makes the later comparison certain, even if the creation and the
  // toggle fall on the same clock reading.
  with_db([&](sqlite::Connection& db) { ASSERT_TRUE(db.execute("UPDATE mcp_servers SET updated_at = 1").ok()); });
  auto toggled = invoke("set_mcp_server_enabled", {{"id", id}, {"enabled", false}});
  ASSERT_TRUE(toggled.ok()) << toggled.error();
  EXPECT_EQ((*toggled)["enabled"], false);
  EXPECT_GT((*toggled)["updatedAt"].get<int64_t>(), 1);
  // Disabling the server leaves the skill's own switch and its time alone, so the two switches are
  // independent in the database.
  EXPECT_EQ(stored("enabled", "skills", "skill_mcp_s_t"), "1");
  EXPECT_EQ(stored("updated_at", "skills", "skill_mcp_s_t"), "5");
}

TEST_F(ServerCommands, UpdateCopiesThePermissionToItsOwnSkillsEvenWhenUnchanged) {
  std::string id = add_server(input("S"));
  std::string other = add_server(input("T"));
  insert_mirrored_skill("skill_mcp_s_t", id, 5);
  insert_mirrored_skill("skill_mcp_t_t", other, 5);

  // Only the name differs here; the permission is still "safe". The skill's time moving past 5
  // shows that the row is written even when its permission stays the same, and the other server's
  // skill keeps its 5.
  json same = input("S renamed");
  auto updated = invoke("update_mcp_server", {{"id", id}, {"input", same}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["name"], "S renamed");
  EXPECT_GT(std::stoll(stored("updated_at", "skills", "skill_mcp_s_t")), 5);
  EXPECT_EQ(stored("updated_at", "skills", "skill_mcp_t_t"), "5");

  // Now the level does change: the server's own skill follows it, and the skill of the other
  // server stays at "safe".
  json network = same;
  network["permissionLevel"] = "network";
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", network}}).ok());
  EXPECT_EQ(stored("permission_level", "skills", "skill_mcp_s_t"), "network");
  EXPECT_EQ(stored("permission_level", "skills", "skill_mcp_t_t"), "safe");
}

TEST_F(ServerCommands, UpdatingABuiltInRowKeepsItBuiltIn) {
  auto ensured = invoke("ensure_builtin_mcp_server", {{"key", "codegraph"}});
  ASSERT_TRUE(ensured.ok()) << ensured.error();
  std::string id = (*ensured)["id"];
  // The form has no field for the source or the built-in key, so both must be carried over from
  // the stored row, as must the creation time. Only what the page can edit, such as the command,
  // is replaced.
  json edited = input("CodeGraph");
  edited["command"] = "/opt/codegraph";
  auto updated = invoke("update_mcp_server", {{"id", id}, {"input", edited}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["source"], "builtin");
  EXPECT_EQ((*updated)["builtinKey"], "codegraph");
  EXPECT_EQ((*updated)["command"], "/opt/codegraph");
  EXPECT_EQ((*updated)["createdAt"], (*ensured)["createdAt"]);
}

TEST_F(ServerCommands, DeleteRemovesTheServerAndOnlyItsSkills) {
  std::string id = add_server(input("S"));
  std::string other = add_server(input("T"));
  insert_mirrored_skill("skill_mcp_s_t", id, 5);
  insert_mirrored_skill("skill_mcp_t_t", other, 5);
  auto deleted = invoke("delete_mcp_server", {{"id", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_EQ(*deleted, nullptr);
  // Both tables are counted in one go: of two servers and two mirrored skills, one of each must be
  // left, and the check below shows that the skill left is the other server's.
  auto counts = with_db([](sqlite::Connection& db) {
    return std::pair(db.query_int("SELECT COUNT(*) FROM mcp_servers").value(),
                     db.query_int("SELECT COUNT(*) FROM skills WHERE handler_type = 'mcp'").value());
  });
  EXPECT_EQ(counts, (std::pair<int64_t, int64_t>(1, 1)));
  EXPECT_EQ(stored("id", "skills", "skill_mcp_t_t"), "skill_mcp_t_t");
}

// An id is matched as it is: LIKE's wildcards in it match nothing else.
TEST_F(ServerCommands, DeletingAWildcardIdRemovesNoOtherServersSkills) {
  std::string id = add_server(input("S"));
  insert_mirrored_skill("skill_mcp_s_t", id, 5);
  // The second skill names a server without a row of its own, which is enough, since skills are
  // found by their metadata.
  insert_mirrored_skill("skill_mcp_x_t", "mcp_serverXa", 5);
  // Taken as a raw LIKE pattern, "%" would match every server and the `_` before the last letter
  // of "mcp_server_a" would match the `X`. The last id holds a backslash, the escape character
  // itself: unescaped, it would read as a literal underscore followed by anything, and reach the
  // second skill.
  for (const char* wildcard : {"%", "_%", "mcp_server_a", "mcp\\_serverXa%"}) {
    SCOPED_TRACE(wildcard);
    auto deleted = invoke("delete_mcp_server", {{"id", wildcard}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(with_db([](sqlite::Connection& db) {
                return db.query_int("SELECT COUNT(*) FROM skills WHERE handler_type = 'mcp'").value();
              }),
              2);
  }
  // An update of the server with wildcards in its id reaches only its own.
  with_db([&](sqlite::Connection& db) {
    // Called directly, because the update command answers "not found" for an id that has no server
    // row and so would never get this far.
    ASSERT_TRUE(mcp::update_skill_permissions(db, "%", "dangerous").ok());
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM skills WHERE permission_level = 'dangerous'").value(), 0);
  });
}

TEST_F(ServerCommands, RowMappingAndThePatternFollowTheStoredValues) {
  std::string id = add_server(input("S"));
  with_db([&](sqlite::Connection& db) {
    // A stored 2 must load as disabled, so the mapping does not take every non-zero number for
    // true.
    ASSERT_TRUE(db.execute("UPDATE mcp_servers SET enabled = 2 WHERE id = ?1", id).ok());
    auto loaded = mcp::load_server(db, id);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_FALSE(loaded->enabled);
    // The loader returns the database's own words for a missing row; the commands tested above
    // answer with the interface's text instead.
    EXPECT_EQ(mcp::load_server(db, "mcp_server_gone").error(), "Query returned no rows");
    // The pattern escapes LIKE's wildcards of the id.
    auto like = [&](const std::string& metadata, const std::string& server) {
      // SQLite itself evaluates the match and gives 1 or 0, so the pattern is tested together with
      // the escape character it is built for.
      return db.query_int("SELECT (?1 LIKE ?2 ESCAPE '\\')", metadata, mcp::server_skill_pattern(server)).value();
    };
    EXPECT_EQ(like(R"({"serverId":"mcp_server_a"})", "mcp_server_a"), 1);
    EXPECT_EQ(like(R"({"serverId":"mcp_serverXa"})", "mcp_server_a"), 0);
    EXPECT_EQ(like(R"({"serverId":"mcp_server_a"})", "%"), 0);
  });
}

// ---- secrets in the environment ---------------------------------------------

TEST_F(ServerCommands, EnvironmentSecretsAreSealedAtRestAndMaskedOnThePage) {
  json form = input("Secrets");
  // Which values are hidden is decided by the name, not by the look of the value: `REGION` stays
  // readable, and an empty secret stays empty because there is nothing to hide.
  form["envJson"] =
      R"({"GITHUB_TOKEN":"ghp_0123456789abcdefXYZW","api_key":"short","REGION":"eu","EMPTY_KEY":"",)"
      R"("DB_PASS":"hunter2-db","MYSQL_PWD":"pw-mysql"})";
  auto created = invoke("create_mcp_server", {{"input", form}});
  ASSERT_TRUE(created.ok()) << created.error();
  std::string id = (*created)["id"];

  json shown = json::parse((*created)["envJson"].get<std::string>());
  // A long secret shows its last four characters after the mask so that it can be recognised.
  // Shorter ones, here up to ten characters, show the mask alone, since a tail would give away too
  // much of them.
  EXPECT_EQ(shown["GITHUB_TOKEN"], "••••••••XYZW");
  EXPECT_EQ(shown["api_key"], "••••••••");
  EXPECT_EQ(shown["REGION"], "eu");
  EXPECT_EQ(shown["EMPTY_KEY"], "");
  EXPECT_EQ(shown["DB_PASS"], "••••••••");
  EXPECT_EQ(shown["MYSQL_PWD"], "••••••••");

  // Read from the table itself, because the command's answer is masked and would not show what was
  // stored. Only the secret values are sealed; names and ordinary values remain plain text.
  std::string at_rest = stored("env_json", "mcp_servers", id);
  EXPECT_EQ(at_rest.find("ghp_0123456789"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("short"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("hunter2-db"), std::string::npos) << at_rest;
  EXPECT_EQ(at_rest.find("pw-mysql"), std::string::npos) << at_rest;
  EXPECT_NE(at_rest.find(R"("REGION":"eu")"), std::string::npos) << at_rest;

  // The page sends the masks back with another change: the secrets stay,
  // a secret typed anew replaces the old one.
  json edited = form;
  // Starts from the masked values, as the page does. A value equal to its mask means "unchanged"
  // and must be replaced by the stored secret, otherwise the bullets would be saved as the token;
  // `api_key` no longer holds its mask, so it is taken as new.
  json env = shown;
  env["REGION"] = "us";
  env["api_key"] = "new-key";
  edited["envJson"] = env.dump();
  auto updated = invoke("update_mcp_server", {{"id", id}, {"input", edited}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  std::string sealed = stored("env_json", "mcp_servers", id);
  // Opening the stored text shows the real values, which the masked answer could not prove. Both
  // sides are parsed before comparing, so key order and spacing don't matter.
  std::string opened = with_db([&](sqlite::Connection& db) { return mcp::open_env_json(db, sealed).value(); });
  EXPECT_EQ(json::parse(opened),
            json::parse(R"({"DB_PASS":"hunter2-db","EMPTY_KEY":"","GITHUB_TOKEN":"ghp_0123456789abcdefXYZW",)"
                        R"("MYSQL_PWD":"pw-mysql","REGION":"us","api_key":"new-key"})"));

  // Every listing masks as well.
  auto listed = invoke("list_mcp_servers");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ((*listed)[0]["envJson"].get<std::string>().find("ghp_"), std::string::npos);
}

TEST(EnvSecretNames, CredentialsByNameOnly) {
  // The names mix upper, lower and camel case, and the telling word may stand at the start, in the
  // middle or at the end, as in `pwd_admin` and `MYSQL_PWD`.
  for (const char* name : {"API_KEY", "apiKey", "GITHUB_TOKEN", "DB_PASSWORD", "client_secret", "AUTH_HEADER",
                           "AWS_CREDENTIALS", "PASSWD", "DB_PASS", "MYSQL_PWD", "pwd_admin", "SESSION_COOKIE"}) {
    EXPECT_TRUE(mcp::is_secret_env_name(name)) << name;
  }
  // The working-folder variables are paths, not passwords.
  for (const char* name : {"PATH", "HOME", "REGION", "NODE_ENV", "DEBUG", "PWD", "OLDPWD"}) {
    EXPECT_FALSE(mcp::is_secret_env_name(name)) << name;
  }
}

}  // namespace
