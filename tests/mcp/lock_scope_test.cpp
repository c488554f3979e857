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
  bool wait_for_request(const std::string& method) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(record());
      std::string line;
      while (std::getline(in, line)) {
        if (line.find("\"" + method + "\"") != std::string::npos) return true;
      }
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

TEST_F(LockScope, AServerDeletedWhileItAnsweredIsNotMirrored) {
  for (const std::string command : {"refresh_mcp_server_tools", "test_enable_refresh_mcp_server"}) {
    SCOPED_TRACE(command);
    std::filesystem::remove(record());
    std::filesystem::remove(gate());
    std::string id = create_server(
        "Going", {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}}, false);
    auto answer = invoke_in_background(command, id);
    ASSERT_TRUE(wait_for_request("tools/list"));

    auto deleted = invoke("delete_mcp_server", {{"id", id}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    std::ofstream(gate()) << "now";

    Result<json> result = answer.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Query returned no rows");
    EXPECT_EQ(mcp_skill_count(), 0);
    EXPECT_EQ(with_db([](sqlite::Connection& db) { return db.query_int("SELECT COUNT(*) FROM mcp_servers").value(); }),
              0);
  }
}

TEST_F(LockScope, AServerRenamedWhileItAnsweredKeepsTheRenameAndGetsNoStaleMirror) {
  std::string id = create_server("Before", {{"holdUntil", {{"tools/list", gate().string()}}}, {"record", record().string()}});
  auto answer = invoke_in_background("refresh_mcp_server_tools", id);
  ASSERT_TRUE(wait_for_request("tools/list"));
  with_db([&](sqlite::Connection& db) {
    ASSERT_TRUE(db.execute("UPDATE mcp_servers SET name = 'After' WHERE id = ?1", id).ok());
  });
  std::ofstream(gate()) << "now";

  // The later edit wins: the late answer writes nothing, neither the name it
  // read nor a mirror built from it.
  Result<json> result = answer.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("was changed while its tools were being listed"), std::string::npos) << result.error();
  EXPECT_EQ(with_db([&](sqlite::Connection& db) {
              return db
                  .query_row("SELECT name FROM mcp_servers WHERE id = ?1",
                             [](const sqlite::Statement& s) { return s.column_text(0); }, id)
                  .value();
            }),
            "After");
  EXPECT_EQ(with_db([](sqlite::Connection& db) {
              return db.query_int("SELECT COUNT(*) FROM skills WHERE handler_type = 'mcp' AND description LIKE "
                                  "'%(MCP: Before / %'").value();
            }),
            0);
}

}  // namespace
