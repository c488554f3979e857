// The database lock around the commands that ask a server: free while the
// server is silent, and nothing written over a server changed meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "mcp_fixture.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;
using mcp_test::McpTest;

class LockScope : public McpTest {
 protected:
  /// Where the server writes every line it reads.
  std::filesystem::path record() const { return dir_ / "received.log"; }
  /// The file whose appearance lets a held answer go.
  std::filesystem::path gate() const { return dir_ / "answer-now"; }

  /// True once the server has read a request for `method`.
  bool wait_for_request(const std::string& method) { return wait_for_requests(method, 1); }

  /// True once the server has read `count` requests for `method`.
  bool wait_for_requests(const std::string& method, int count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(record());
      std::string line;
      int seen = 0;
      while (std::getline(in, line)) {
        if (line.find("\"" + method + "\"") != std::string::npos) ++seen;
      }
      if (seen >= count) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::future<Result<json>> invoke_in_background(const std::string& name, const std::string& id) {
    return std::async(std::launch::async, [this, name, id] { return invoke(name, {{"id", id}}); });
  }

  int64_t mcp_skill_count() {
    return with_db([](sqlite::Connection& db) {
      return db.query_int("SELECT COUNT(*) FROM skills WHERE handler_type = 'mcp'").value();
    });
  }
};

TEST_F(LockScope, AServerThatNeverAnswersLeavesTheLockFreeForOthers) {
  mcp::set_request_timeout_for_testing(3s);
  for (const std::string command : {"test_mcp_server", "refresh_mcp_server_tools", "test_enable_refresh_mcp_server"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(record());
    std::string id = create_server("Silent " + command, {{"hang", {"tools/list"}}, {"record", record().string()}},
                                   false);
    auto answer = invoke_in_background(command, id);
    ASSERT_TRUE(wait_for_request("tools/list"));

    // The command is now waiting on the server: another user of the shared
    // connection gets it at once and can write.
    util::Stopwatch waited;
    with_db([&](sqlite::Connection& db) {
      auto renamed = db.execute("UPDATE mcp_servers SET name = ?2 WHERE id = ?1", id, "Renamed " + command);
      ASSERT_TRUE(renamed.ok()) << renamed.error();
    });
    EXPECT_LT(waited.elapsed_ms(), 1000);
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "the command ended before the server did";

    Result<json> result = answer.get();
    if (command == "refresh_mcp_server_tools") {
      ASSERT_FALSE(result.ok());
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      const json& test = command == "test_mcp_server" ? *result : (*result)["test"];
      EXPECT_EQ(test["ok"], false);
    }
    EXPECT_EQ(mcp_skill_count(), 0);
    auto enabled = with_db([&](sqlite::Connection& db) {
      return db.query_int("SELECT enabled FROM mcp_servers WHERE id = ?1", id).value();
    });
    EXPECT_EQ(enabled, 0);
  }
}

// The page is told in its own language that the server went away while it
// answered, not the database's words for a missing row.
TEST_F(LockScope, AServerDeletedWhileItAnsweredIsNotMirroredAndSaysSo) {
  struct Case {
    const char* command;
    const char* language;
    const char* error;
  };
  const Case cases[] = {
      {"refresh_mcp_server_tools", "en",
       "The MCP server Going was deleted while its tools were being listed; nothing was written."},
      {"test_enable_refresh_mcp_server", "zh-CN", "MCP 服务「Going」在获取工具期间已被删除，未写入任何内容。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    set_ui_language(c.language);
    std::filesystem::remove(record());
    std::filesystem::remove(gate());
    std::string id = create_server(
        "Going", {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}}, false);
    auto answer = invoke_in_background(c.command, id);
    ASSERT_TRUE(wait_for_request("tools/list"));

    auto deleted = invoke("delete_mcp_server", {{"id", id}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    std::ofstream(gate()) << "now";

    Result<json> result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(mcp_skill_count(), 0);
    EXPECT_EQ(with_db([](sqlite::Connection& db) { return db.query_int("SELECT COUNT(*) FROM mcp_servers").value(); }),
              0);
  }
}

// A rename while the server answers changes nothing about its tools: they
// are mirrored, under the new name, and the rename stays.
TEST_F(LockScope, AServerRenamedWhileItAnsweredIsMirroredUnderItsNewName) {
  std::string id = create_server("Before", {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}});
  auto answer = invoke_in_background("refresh_mcp_server_tools", id);
  ASSERT_TRUE(wait_for_request("tools/list"));
  json renamed = server_input("After", {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}});
  auto updated = invoke("update_mcp_server", {{"id", id}, {"input", renamed}});
  ASSERT_TRUE(updated.ok()) << updated.error();
  std::ofstream(gate()) << "now";

  Result<json> result = answer.get();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(with_db([&](sqlite::Connection& db) {
              return db
                  .query_row("SELECT name FROM mcp_servers WHERE id = ?1",
                             [](const sqlite::Statement& s) { return s.column_text(0); }, id)
                  .value();
            }),
            "After");
  auto views = invoke("list_mcp_server_tools", {{"id", id}});
  ASSERT_TRUE(views.ok()) << views.error();
  ASSERT_EQ(views->size(), 4u);
  for (const auto& view : *views) {
    EXPECT_NE(view["description"].get<std::string>().find("(MCP: After / "), std::string::npos) << view.dump();
  }
}

// Whatever else a later edit leaves as it was, a command line changed and
// changed back meanwhile is a change: the answer came from a server the
// page has since replaced, and it writes nothing.
TEST_F(LockScope, ACommandChangedAndChangedBackWhileItAnsweredIsSeen) {
  json script = {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}};
  std::string id = create_server("Flip", script);
  auto answer = invoke_in_background("refresh_mcp_server_tools", id);
  ASSERT_TRUE(wait_for_request("tools/list"));
  json other = server_input("Flip", {{"tools", json::array({{{"name", "other"}}})}});
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", other}}).ok());
  ASSERT_TRUE(invoke("update_mcp_server", {{"id", id}, {"input", server_input("Flip", script)}}).ok());
  std::ofstream(gate()) << "now";

  Result<json> result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "The MCP server Flip was changed while its tools were being listed; nothing was written.");
  EXPECT_EQ(mcp_skill_count(), 0);
}

// The page may ask again before the first answer came (a second click):
// the first write is no change by someone else, and neither answer fails.
TEST_F(LockScope, ARefreshRepeatedAtOnceSucceeds) {
  for (const std::string command : {"refresh_mcp_server_tools", "test_enable_refresh_mcp_server"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(record());
    std::filesystem::remove(gate());
    std::string id = create_server("Twice " + command,
                                   {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}});
    auto first = invoke_in_background(command, id);
    ASSERT_TRUE(wait_for_request("tools/list"));
    auto second = invoke_in_background(command, id);
    ASSERT_TRUE(wait_for_requests("tools/list", 2));
    std::ofstream(gate()) << "now";

    for (auto* answer : {&first, &second}) {
      Result<json> result = answer->get();
      EXPECT_TRUE(result.ok()) << result.error();
    }
    auto views = invoke("list_mcp_server_tools", {{"id", id}});
    ASSERT_TRUE(views.ok()) << views.error();
    EXPECT_EQ(views->size(), 4u);
    // Once both answered, a refresh after them writes as well.
    ASSERT_TRUE(invoke("refresh_mcp_server_tools", {{"id", id}}).ok());
    ASSERT_TRUE(invoke("delete_mcp_server", {{"id", id}}).ok());
  }
}

}  // namespace
