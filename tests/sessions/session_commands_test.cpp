// The session commands through the real dispatcher on a real database.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../tools/tools_fixture.h"
#include "platform/env.h"
#include "sessions/auto_title.h"
#include "sessions/session_commands.h"
#include "sessions/session_db.h"

namespace {

using testdb::Commands;
using testdb::SessionDb;

// Walks the object in its own iteration order, so comparing the result with a vector checks the
// order of the keys as well as their names. This needs a `json` type that keeps insertion order;
// one that sorts its keys would put agentId before id.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// GoogleTest builds a new fixture for each test, so rows, language and scripted shell answers set
// through these members do not carry over. The members depend on declaration order: `commands`
// takes `db`, and both agents are inserted through it, so `db` has to stay above them.
class SessionCommands : public ::testing::Test {
 protected:
  tools_test::Scratch outside;  // beside the data folder, where a workspace may be
  SessionDb db;
  Commands commands{db};
  std::string agent = db.add_agent("Writer");
  // The agent whose capabilities refuse a workspace folder. Tests pair it with `agent` to tell a
  // permission refusal from a bad path.
  std::string plain_agent = db.add_agent("Talker", testdb::kNoFileOpsCaps);
};

// Both arguments arrive padded: the agent id has to be trimmed before it is looked up, and the
// title before it is stored.
TEST_F(SessionCommands, CreateAnswersTheRecordInOrderWithTheTitleTrimmed) {
  auto created = commands.call("create_session", {{"agentId", "  " + agent + "\t"}, {"title", "  Trip plans \n"}});
  ASSERT_TRUE(created.ok()) << created.error();
  const json& record = created.value();
  // The whole key list is compared, so adding, dropping or moving a field in the record breaks
  // this line. Fields without a value are still present, as null.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "agentId", "agentName", "title", "workspaceDir",
                                                       "createdAt", "updatedAt", "channelSource"}));
  EXPECT_TRUE(record["id"].get<std::string>().starts_with("session_"));
  EXPECT_EQ(record["agentId"], agent);
  EXPECT_EQ(record["agentName"], "Writer");
  EXPECT_EQ(record["title"], "Trip plans");
  EXPECT_TRUE(record["workspaceDir"].is_null());
  EXPECT_EQ(record["createdAt"], record["updatedAt"]);
  EXPECT_TRUE(record["channelSource"].is_null());
  // Reads the row itself, because a title trimmed only in the answer would pass the check above.
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", record["id"].get<std::string>()), "Trip plans");
}

// A missing title, a null one and one made only of whitespace all count as blank. The whitespace
// includes U+3000, the ideographic space, which an ASCII-only trim would leave in place.
TEST_F(SessionCommands, BlankTitleTakesTheDefaultTitleOfTheLanguage) {
  struct Case {
    const char* language;
    json args;
    const char* title;
  };
  const Case cases[] = {
      {"en", json::object(), "New Session"},
      {"en", {{"title", nullptr}}, "New Session"},
      {"en", {{"title", " \u3000\t"}}, "New Session"},
      {"zh-CN", {{"title", "  "}}, "新会话"},
  };
  for (const auto& c : cases) {
    db.set_language(c.language);
    // The cases are const, so each round adds the agent id to its own copy. The failure message
    // still prints the arguments as the table lists them.
    json args = c.args;
    args["agentId"] = agent;
    auto created = commands.call("create_session", args);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ(created.value()["title"], c.title) << c.args.dump();
  }
}

// A blank id and an id that matches no agent get different messages. The blank one is then
// repeated as an empty string in Chinese, to show that the error follows the stored language.
TEST_F(SessionCommands, CreateRefusesAMissingOrUnknownAgent) {
  auto blank = commands.call("create_session", {{"agentId", "  "}});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "Please choose an agent.");
  auto unknown = commands.call("create_session", {{"agentId", "agent_gone"}});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Please choose a valid agent.");
  db.set_language("zh-CN");
  EXPECT_EQ(commands.call("create_session", {{"agentId", ""}}).error(), "请选择智能体");
  // None of the three refusals may leave a row behind. Counting by the fixture's agents keeps any
  // other session out of the result.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE agent_id IN (?1, ?2)", agent, plain_agent), 0);
}

TEST_F(SessionCommands, WorkspaceFolderChecksComeBeforeTheAgentsPermission) {
  auto file = db.make_file("notes.txt");
  auto folder = outside.path() / "work";
  std::filesystem::create_directories(folder);
  struct Case {
    std::string agent_id;
    std::string workspace;
    std::string error;  // empty: success
  };
  // The second row fixes the order of the checks: the agent lacks permission and the path is a
  // file, yet the answer is about the path. Only an existing directory, as in the fourth row, gets
  // as far as the permission error. Blank text means no folder, so the last row succeeds even for
  // an agent that may not have one.
  const Case cases[] = {
      {agent, file.string(), "Workspace path must be a directory."},
      {plain_agent, file.string(), "Workspace path must be a directory."},
      {plain_agent, (outside.path() / "missing").string(),
       "Workspace directory does not exist. Please choose an existing directory."},
      {plain_agent, folder.string(),
       "The current agent has not enabled file operations, so a workspace directory cannot be set."},
      {plain_agent, "   ", ""},
  };
  for (const auto& c : cases) {
    auto created = commands.call("create_session", {{"agentId", c.agent_id}, {"workspaceDir", c.workspace}});
    if (c.error.empty()) {
      ASSERT_TRUE(created.ok()) << created.error();
      EXPECT_TRUE(created.value()["workspaceDir"].is_null());
    } else {
      ASSERT_FALSE(created.ok()) << c.workspace;
      EXPECT_EQ(created.error(), c.error) << c.workspace;
    }
  }
  // Five calls, one success: only the blank-folder case may have stored a session.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM sessions WHERE agent_id IN (?1, ?2)", agent, plain_agent), 1);
}

// The tools write wherever the workspace reaches: never the whole disk or
// the program's own data.
TEST_F(SessionCommands, AWorkspaceNeverReachesTheDataFolder) {
  // A real subfolder of the data folder, used both directly and through the link below.
  auto inside = db.dir() / "skills";
  std::filesystem::create_directories(inside);
  auto link_to_data = outside.path() / "data-link";
  // The link sits outside the data folder but points into it. A check that compared only the
  // path's text would accept it, so the path has to be resolved first.
  std::filesystem::create_directory_symlink(db.dir(), link_to_data);
  // The message names the canonical data folder, which can differ from `db.dir()` when the
  // temporary directory is itself reached through a link.
  const std::string holds_data =
      "This folder cannot be a workspace: it contains or lies inside Veltrin's own data folder (" +
      std::filesystem::canonical(db.dir()).string() +
      "), which holds its database, keys and installed skills, and the file and command tools could change them. "
      "Choose a project folder apart from it, such as a folder in Documents.";
  const std::string root =
      "The root folder / cannot be a workspace: the file and command tools would reach the whole computer. Choose a "
      "dedicated project folder instead.";
  struct Case {
    std::string workspace;
    std::string error;
  };
  // Covers the root in two spellings, then the data folder itself, its parent (which contains it),
  // a child, and that child reached through the link. The parent matters because tools working
  // there could still descend into the data.
  const Case cases[] = {
      {"/", root},
      {"/.", root},
      {db.dir().string(), holds_data},
      {db.dir().parent_path().string(), holds_data},
      {inside.string(), holds_data},
      {link_to_data.string() + "/skills", holds_data},
  };
  // Inserted directly, so that the update command has a session to refuse. Each case must give the
  // same text from both commands.
  std::string id = db.add_session(agent);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace);
    auto created = commands.call("create_session", {{"agentId", agent}, {"workspaceDir", c.workspace}});
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error(), c.error);
    auto updated = commands.call("update_session_workspace_dir", {{"sessionId", id}, {"workspaceDir", c.workspace}});
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), c.error);
  }
  // The column is still NULL after six refused updates, so a rejected path is never written.
  EXPECT_FALSE(db.text("SELECT workspace_dir FROM sessions WHERE id = ?1", id).has_value());
  db.set_language("zh-CN");
  EXPECT_EQ(commands.call("create_session", {{"agentId", agent}, {"workspaceDir", "/"}}).error(),
            "不能把根目录 / 设为工作目录：那样文件和命令工具可以触及整台电脑。请选择一个专门的项目文件夹。");
}

TEST_F(SessionCommands, EitherFileFlagAllowsAFolderStoredInCanonicalForm) {
  auto folder = outside.path() / "real";
  std::filesystem::create_directories(folder);
  auto link = outside.path() / "link";
  std::filesystem::create_directory_symlink(folder, link);
  // Has `dangerousSkills` on and `workspaceWrite` off, so the folder accepted below shows that the
  // first flag is enough by itself.
  std::string dangerous = db.add_agent("Root", R"({"dangerousSkills":true,"workspaceWrite":false})");
  auto canonical = std::filesystem::canonical(folder).string();

  // One argument combines surrounding spaces, a symlink and a "/./" tail. The answer must be the
  // path of `real`, not of `link`, so the stored folder no longer depends on the link.
  auto via_link = commands.call("create_session", {{"agentId", dangerous}, {"workspaceDir", " " + link.string() + "/./ "}});
  ASSERT_TRUE(via_link.ok()) << via_link.error();
  EXPECT_EQ(via_link.value()["workspaceDir"], canonical);

  // A relative folder is resolved against the process's working directory. That directory is
  // shared by the whole process, so it is put back before the assertion, which would leave the
  // test early on failure.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(outside.path());
  auto relative = commands.call("create_session", {{"agentId", agent}, {"workspaceDir", "real"}});
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error();
  EXPECT_EQ(relative.value()["workspaceDir"], canonical);
}

// The session starts with an update time of 5, so any current clock value is greater and shows
// that renaming also moves `updatedAt`.
TEST_F(SessionCommands, RenameTrimsAndReportsMissingSessions) {
  std::string id = db.add_session(agent, "Old", 5);
  auto renamed = commands.call("rename_session", {{"sessionId", id}, {"title", "  New name  "}});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed.value()["title"], "New name");
  EXPECT_GT(renamed.value()["updatedAt"].get<int64_t>(), 5);

  EXPECT_EQ(commands.call("rename_session", {{"sessionId", id}, {"title", " \n "}}).error(), "Session title is required.");
  EXPECT_EQ(commands.call("rename_session", {{"sessionId", "session_none"}, {"title", "x"}}).error(),
            "Could not find the session to rename.");
  // The blank rename was aimed at this same session, so the name still standing shows that the
  // refusal changed nothing.
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1", id), "New name");
}

// Fills every table that can refer to a session, then deletes it. Rows that belong to the
// conversation must go, while channel messages and task runs are records of their own and stay
// with their links cleared. The second session shows that the delete is limited to one id.
TEST_F(SessionCommands, DeleteTakesEveryDependentRowAndOnlyOnce) {
  std::string id = db.add_session(agent);
  std::string other = db.add_session(agent);
  std::string user = db.add_message(id, "user", "hi", 10);
  std::string reply = db.add_message(id, "assistant", "hello", 20);
  db.add_message(other, "user", "keep me", 10);
  db.add_invocation(id, reply, "calculator", "2", "success", 5, 15);
  db.exec("INSERT INTO message_run_steps (id, session_id, request_id, message_id, phase, label, status, started_at, "
          "sequence, created_at, updated_at) VALUES ('run_step_1', ?1, 'r1', ?2, 'preparing', 'p', 'done', 1, 1, 1, 1)",
          id, reply);
  db.exec("INSERT INTO agent_workflow_runs (id, request_id, session_id, started_at, created_at, updated_at) "
          "VALUES ('workflow_run_1', 'r1', ?1, 1, 1, 1)",
          id);
  db.exec("INSERT INTO token_usage (id, request_id, session_id, message_id, agent_id, created_at) "
          "VALUES ('usage_1', 'r1', ?1, ?2, ?3, 1)",
          id, reply, agent);
  db.exec("INSERT INTO session_context_summaries (session_id, summary) VALUES (?1, 'sum')", id);
  db.exec("INSERT INTO message_attachments (id, message_id, session_id, created_at) VALUES ('att_1', ?1, ?2, 1)", user,
          id);
  // This attachment has no message yet, so removing attachments by way of the deleted messages
  // would miss it. It has to go by its session id.
  db.exec("INSERT INTO message_attachments (id, session_id, created_at) VALUES ('att_draft', ?1, 1)", id);
  std::string channel = db.add_channel("feishu", "Lark");
  db.exec("INSERT INTO channel_bindings (id, channel_id, external_conversation_id, session_id, agent_id, created_at, "
          "updated_at) VALUES ('bind_1', ?1, 'conv', ?2, ?3, 1, 1)",
          channel, id, agent);
  std::string inbound = db.add_channel_message(channel, id, user, "inbound", 9, "u1", "Ann");
  db.exec("INSERT INTO tasks (id, name, created_at, updated_at) VALUES ('task_1', 'T', 1, 1)");
  db.exec("INSERT INTO task_runs (id, task_id, session_id, started_at, created_at) VALUES ('task_run_1', 'task_1', "
          "?1, 1, 1)",
          id);

  auto deleted = commands.call("delete_session", {{"sessionId", id}});
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_TRUE(deleted.value().is_null());

  // SQL parameters cannot stand for table names, so the fixed names are joined into the text and
  // only the session id is bound.
  for (const char* table : {"messages", "skill_invocations", "message_run_steps", "agent_workflow_runs",
                            "token_usage", "session_context_summaries", "message_attachments", "channel_bindings"}) {
    EXPECT_EQ(db.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE session_id = ?1", id), 0) << table;
  }
  // The row is found by its own id, since its session link should now be NULL. Both links are
  // checked because the user message it pointed to is gone too.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM channel_messages WHERE id = ?1 AND session_id IS NULL "
                     "AND message_id IS NULL",
                     inbound),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM task_runs WHERE id = 'task_run_1' AND session_id IS NULL"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM messages WHERE session_id = ?1", other), 1);

  // A repeated delete is an error, not a silent success, so a caller can tell that nothing was
  // removed.
  auto again = commands.call("delete_session", {{"sessionId", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Could not find the session to delete.");
}

TEST_F(SessionCommands, UpdateWorkspaceSetsClearsAndNamesTheMissingSession) {
  auto folder = outside.path() / "ws";
  std::filesystem::create_directories(folder);
  std::string id = db.add_session(agent);
  auto set = commands.call("update_session_workspace_dir", {{"sessionId", id}, {"workspaceDir", folder.string()}});
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_EQ(set.value()["workspaceDir"], std::filesystem::canonical(folder).string());
  // An explicit null clears the folder and needs no path check.
  auto cleared = commands.call("update_session_workspace_dir", {{"sessionId", id}, {"workspaceDir", nullptr}});
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  EXPECT_TRUE(cleared.value()["workspaceDir"].is_null());

  // The folder is valid here, so the refusal can only come from the agent's permission.
  std::string plain = db.add_session(plain_agent);
  EXPECT_EQ(commands.call("update_session_workspace_dir", {{"sessionId", plain}, {"workspaceDir", folder.string()}})
                .error(),
            "The current agent has not enabled file operations, so a workspace directory cannot be set.");
  // The same unknown session gives two different errors. Without a folder the command reports that
  // there is nothing to update; with a valid one the bare database error for an empty result comes
  // back instead.
  EXPECT_EQ(commands.call("update_session_workspace_dir", {{"sessionId", "session_none"}}).error(),
            "Could not find the session to update.");
  EXPECT_EQ(commands.call("update_session_workspace_dir",
                          {{"sessionId", "session_none"}, {"workspaceDir", folder.string()}})
                .error(),
            "Query returned no rows");
}

TEST_F(SessionCommands, OpenStartsTheOpenerWithTheStoredFolder) {
  auto bin = db.dir() / "bin";
  std::filesystem::create_directories(bin);
  auto record = db.dir() / "opened.txt";
  auto script = bin / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << record.string() << ".tmp\"\nmv \""
                        << record.string() << ".tmp\" \"" << record.string() << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  env::set_for_testing("PATH", bin.string() + ":/usr/bin:/bin");

  auto folder = db.dir() / "my folder";
  std::filesystem::create_directories(folder);
  std::string id = db.add_session(agent);
  // Written straight to the table because the folder lies inside the data folder, which the update
  // command refuses.
  db.exec("UPDATE sessions SET workspace_dir = ?2 WHERE id = ?1", id, folder.string());
  std::string bare = db.add_session(agent);

  EXPECT_EQ(commands.call("open_session_workspace_dir", {{"sessionId", "session_none"}}).error(), "Session not found.");
  EXPECT_EQ(commands.call("open_session_workspace_dir", {{"sessionId", bare}}).error(),
            "This session does not have a workspace directory yet.");
  auto opened = commands.call("open_session_workspace_dir", {{"sessionId", id}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_TRUE(opened.value().is_null());

  // The command can answer before the opener has finished, so this polls for the record for up to
  // 500 × 10 ms, about 5 seconds. If it never appears, the comparison below fails on an empty
  // string.
  for (int i = 0; i < 500 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  env::clear_testing_overrides();
  std::ifstream in(record);
  std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Exactly one "|" at the end means the path arrived as a single argument. Split at its space, it
  // would have read "my|folder|".
  EXPECT_EQ(args, folder.string() + "|");
}

// The language is set to Chinese, yet the error stays English: the function is given only the
// shell, not the database that holds the setting.
TEST_F(SessionCommands, FolderPickerAnswersNullOrTheCheckedPathInEnglish) {
  db.set_language("zh-CN");
  FakeShell& shell = commands.shell();
  auto folder = db.dir() / "picked";
  std::filesystem::create_directories(folder);
  auto file = db.make_file("picked.txt");

  // No folder stands for a cancelled dialog, which is a successful null answer and not an error.
  shell.script_folder(std::nullopt);
  auto cancelled = sessions::select_workspace_directory(shell);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled.value().is_null());

  shell.script_folder(folder.string() + "/.");
  auto picked = sessions::select_workspace_directory(shell);
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(picked.value(), std::filesystem::canonical(folder).string());

  shell.script_folder(file.string());
  EXPECT_EQ(sessions::select_workspace_directory(shell).error(), "Workspace path must be a directory.");
}

// The sessions are created at 100, 200, 150 and 50. The auto title below moves `older` to 300,
// giving the order 300, 200, 150, 50.
TEST_F(SessionCommands, ListPutsTheLatestTurnFirstAndLabelsChannels) {
  std::string older = db.add_session(agent, "older", 100);
  std::string newer = db.add_session(agent, "newer", 200);
  std::string bound = db.add_session(agent, "bound", 150);
  std::string odd = db.add_session(agent, "odd", 50);
  std::string feishu = db.add_channel("feishu", "Our Lark");
  // A channel type without a built-in label shows its own name, trimmed. The feishu channel above
  // ignores its name "Our Lark" and shows a label that follows the language.
  std::string custom = db.add_channel("matrix", "  Team room  ");
  db.exec("INSERT INTO channel_bindings (id, channel_id, external_conversation_id, session_id, agent_id, created_at, "
          "updated_at) VALUES ('b1', ?1, 'conv-1', ?2, ?3, 1, 1), ('b2', ?4, 'conv-2', ?5, ?3, 1, 1)",
          feishu, bound, agent, custom, odd);
  // The sender comes from the latest inbound message, so the one at 9 wins over the one at 5. The
  // later outbound message at 12 must not turn the bot into the sender.
  db.add_channel_message(feishu, bound, std::nullopt, "inbound", 5, "u-old", "Old");
  db.add_channel_message(feishu, bound, std::nullopt, "inbound", 9, "u-new", "New");
  db.add_channel_message(feishu, bound, std::nullopt, "outbound", 12, "bot", "Bot");

  // The lock is a temporary that ends with this statement, so it is free again before the list
  // command runs.
  ASSERT_TRUE(sessions::apply_auto_title(*db.state().db.lock().value(), older, "turn", 300).ok());

  auto listed = commands.call("list_sessions");
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> order;
  for (const auto& s : listed.value()) {
    // Keeps only this agent's sessions, so any others in the list cannot upset the expected order.
    if (s["agentId"] == agent) order.push_back(s["id"]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{older, newer, bound, odd}));

  for (const auto& s : listed.value()) {
    if (s["id"] == bound) {
      EXPECT_EQ(s["channelSource"]["channelName"], "Feishu");
      EXPECT_EQ(s["channelSource"]["externalConversationId"], "conv-1");
      EXPECT_EQ(s["channelSource"]["senderId"], "u-new");
      EXPECT_EQ(s["channelSource"]["senderName"], "New");
    }
    if (s["id"] == odd) {
      EXPECT_EQ(s["channelSource"]["channelName"], "Team room");
      EXPECT_TRUE(s["channelSource"]["senderId"].is_null());
    }
  }
  db.set_language("zh-CN");
  auto in_chinese = commands.call("list_sessions");
  ASSERT_TRUE(in_chinese.ok());
  for (const auto& s : in_chinese.value()) {
    if (s["id"] == bound) {
      EXPECT_EQ(s["channelSource"]["channelName"], "飞书");
    }
  }
}

// The current title must equal a default exactly, in either language; "New Session " with a
// trailing space counts as the user's own. Messages of up to 18 characters are kept whole, and the
// 19-character one is cut to 18 plus "...". Characters are counted, not bytes: those 18 Chinese
// characters take 54 bytes in UTF-8.
TEST(AutoTitle, OnlyADefaultTitleIsReplaced) {
  struct Case {
    const char* current;
    const char* message;
    const char* expected;
  };
  const Case cases[] = {
      {"New Session", "Hello there", "Hello there"},
      {"新会话", "123456789012345678", "123456789012345678"},
      {"New Session", "一二三四五六七八九十一二三四五六七八九", "一二三四五六七八九十一二三四五六七八..."},
      {"New Session ", "Hello", "New Session "},
      {"My trip", "Hello", "My trip"},
  };
  for (const auto& c : cases) EXPECT_EQ(sessions::auto_title(c.current, c.message), c.expected) << c.current;
}

// The update time moves for both sessions, though only the default title is replaced. The list
// order relies on this, since a named session must also rise after a new turn.
TEST_F(SessionCommands, AutoTitleMovesTheSessionEvenWhenTheTitleStays) {
  std::string named = db.add_session(agent, "Kept", 1);
  std::string fresh = db.add_session(agent, "New Session", 1);
  auto conn = db.state().db.lock();
  ASSERT_TRUE(sessions::apply_auto_title(*conn.value(), named, "question", 77).ok());
  ASSERT_TRUE(sessions::apply_auto_title(*conn.value(), fresh, "Weather today?", 78).ok());
  EXPECT_EQ(sessions::apply_auto_title(*conn.value(), "session_none", "x", 79).error(), "Query returned no rows");
  // Gives up the lock before the queries below; a helper that took the same lock on this thread
  // would otherwise wait forever.
  conn.value().release();
  // The time is part of the condition, so one query checks both values: a wrong time finds no row
  // and the title comparison fails.
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1 AND updated_at = 77", named), "Kept");
  EXPECT_EQ(db.text("SELECT title FROM sessions WHERE id = ?1 AND updated_at = 78", fresh), "Weather today?");
}

}  // namespace
