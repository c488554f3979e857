// The stdio client against a real node MCP server: the handshake on the
// wire, which lines count as the answer, every failure text, the
// standard-error capture, and that stopping kills the whole process group.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "fakes/fake_mcp_server.h"
#include "mcp/stdio_client.h"
#include "mcp_fixture.h"

namespace {

using mcp_test::kTestRequestTimeout;

mcp::McpServer test_server(const json& script = json::object()) {
  mcp::McpServer server;
  server.id = "mcp_server_test";
  server.name = "Test";
  server.enabled = true;
  server.transport = "stdio";
  server.command = "node";
  server.args_json = fakes::mcp_server_args(script);
  server.env_json = "{}";
  return server;
}

/// Starts the server, initialises it and sends one request, as every user
/// of the client does; the server is stopped before the answer is returned.
Result<json> one_request(const json& script, std::string_view method, const json& params = json::object(),
                         bool is_zh = false) {
  auto client = mcp::spawn_server(test_server(script), is_zh);
  if (!client.ok()) return client.take_error();
  auto answer = [&]() -> Result<json> {
    TRY(mcp::initialize(*client, is_zh));
    return mcp::request(*client, method, params, is_zh);
  }();
  mcp::shutdown(std::move(client).value());
  return answer;
}

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StdioClient : public ::testing::Test {
 protected:
  void SetUp() override {
    mcp::set_request_timeout_for_testing(kTestRequestTimeout);
    dir_ = mcp_test::make_temp_dir();
  }
  void TearDown() override {
    mcp::set_request_timeout_for_testing(std::nullopt);
    mcp::set_read_limits_for_testing(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::filesystem::path dir_;
};

TEST_F(StdioClient, HandshakeAndRequestAreCompactSortedLinesWithCountedIds) {
  auto record = dir_ / "received.txt";
  auto answer = one_request({{"record", record.string()}}, "tools/list");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["tools"].size(), 4u);
  EXPECT_EQ(read_lines(record),
            (std::vector<std::string>{
                R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":false}},)"
                R"("clientInfo":{"name":"Veltrin","version":"0.6.0"},"protocolVersion":"2025-06-18"}})",
                R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})",
                R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})",
            }));
}

TEST_F(StdioClient, OnlyAnIntegerIdEqualToTheRequestsIsTheAnswer) {
  // Before every answer: a notification, a server request, another id, the
  // id as text and as a fraction, and a blank line. All are skipped.
  json script = {{"before",
                  {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})",
                   R"({"jsonrpc":"2.0","id":77,"method":"roots/list"})",
                   R"({"jsonrpc":"2.0","id":99,"result":{"wrong":"other id"}})",
                   R"({"jsonrpc":"2.0","id":"$ID","result":{"wrong":"text id"}})",
                   R"({"jsonrpc":"2.0","id":$ID.0,"result":{"wrong":"fraction id"}})", "   "}},
                 {"callResults", {{"echo", {{"content", json::array()}, {"marker", "right"}}}}}};
  auto answer = one_request(script, "tools/call", {{"name", "echo"}, {"arguments", json::object()}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ((*answer)["marker"], "right");
}

TEST_F(StdioClient, AnswersThatAreNotResultsFailWithTheirTexts) {
  struct Case {
    const char* label;
    json script;
    bool is_zh;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"plain log line on stdout", {{"before", {"starting up..."}}}, false,
       "MCP server wrote invalid JSON-RPC to stdout: "},
      {"plain log line, Chinese", {{"before", {"starting up..."}}}, true, "MCP 服务向 stdout 输出了无效 JSON-RPC: "},
      {"error answer", {{"errors", {{"tools/list", {{"message", "boom"}, {"code", -32000}}}}}}, false,
       R"(MCP error: {"code":-32000,"message":"boom"})"},
      {"error and result together",
       {{"before", {R"({"jsonrpc":"2.0","id":$ID,"error":{"code":1},"result":{"tools":[]}})"}}}, false,
       R"(MCP error: {"code":1})"},
  };
  for (const Case& c : cases) {
    auto answer = one_request(c.script, "tools/list", json::object(), c.is_zh);
    ASSERT_FALSE(answer.ok()) << c.label;
    EXPECT_EQ(answer.error().rfind(c.expected_prefix, 0), 0u) << c.label << ": " << answer.error();
  }
}

TEST_F(StdioClient, AnAnswerWithoutResultIsAnEmptyObject) {
  auto answer = one_request({{"before", {R"({"jsonrpc":"2.0","id":$ID})"}}}, "tools/list");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, json::object());
}

TEST_F(StdioClient, AServerThatDiesMidCallReportsItsExitAndStandardError) {
  auto crashed = one_request({{"crash", {"tools/call"}}}, "tools/call", {{"name", "echo"}});
  ASSERT_FALSE(crashed.ok());
  EXPECT_EQ(crashed.error(), "MCP server closed stdout before responding.\nstatus: exit status: 7");

  auto gone = one_request({{"exitAtStart", {{"stderr", "fatal: no config\n"}, {"code", 3}}}}, "tools/list");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(),
            "MCP server closed stdout before responding.\nstatus: exit status: 3\nstderr:\nfatal: no config\n");
}

TEST_F(StdioClient, ASilentServerTimesOutWithWhatItWroteToStandardError) {
  mcp::set_request_timeout_for_testing(std::chrono::milliseconds(1500));
  auto answer = one_request({{"hang", {"tools/list"}}}, "tools/list");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "MCP server timed out.");

  // The initialize answer wrote a line to standard error first.
  auto noisy = one_request({{"hang", {"tools/list"}}, {"stderrBytes", 6}}, "tools/list", json::object(), true);
  ASSERT_FALSE(noisy.ok());
  EXPECT_EQ(noisy.error(), "MCP 服务响应超时。\nstderr:\neeeee\n");
}

TEST_F(StdioClient, ALoudStandardErrorNeitherBlocksTheServerNorGrowsWithoutBound) {
  auto client = mcp::spawn_server(test_server({{"stderrBytes", 100'000}}), false);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(mcp::initialize(*client, false).ok());
  auto answer = mcp::request(*client, "tools/list", json::object(), false);
  EXPECT_TRUE(answer.ok()) << answer.error();
  // The drain runs on its own thread; on a busy machine it may still be reading.
  std::string captured = mcp::stderr_snapshot(*client);
  for (int i = 0; i < 200 && captured.size() <= mcp::kStderrCaptureBytes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    captured = mcp::stderr_snapshot(*client);
  }
  EXPECT_GT(captured.size(), mcp::kStderrCaptureBytes);
  EXPECT_LT(captured.size(), mcp::kStderrCaptureBytes + 2 * mcp::kReadChunkBytes);
  mcp::shutdown(std::move(client).value());
}

// One answer is one line, so a server decides how much the client holds:
// a line or an answer past its bound ends the request with its own text,
// whether the line ever ends or not.
TEST_F(StdioClient, ALineOrAnAnswerPastItsBoundEndsWithItsOwnText) {
  mcp::set_read_limits_for_testing(mcp::ReadLimits{1 << 20, 3 << 20});
  struct Case {
    const char* label;
    json script;
    bool is_zh;
    std::string error;
  };
  const Case cases[] = {
      {"a line that never ends", {{"longLine", {{"tools/call", {{"bytes", 2 << 20}, {"end", false}}}}}}, false,
       "MCP server wrote a line longer than 1 MB to stdout; it was not read."},
      {"a whole line just past the bound", {{"longLine", {{"tools/call", {{"bytes", 1 << 20}, {"end", true}}}}}}, true,
       "MCP 服务向 stdout 写入的单行超过 1 MB，未读取。"},
      {"lines that are not the answer", {{"chatter", {{"lines", 4}, {"bytes", 900'000}}}}, false,
       "MCP server wrote more than 3 MB to stdout without answering."},
  };
  for (const auto& c : cases) {
    auto answer = one_request(c.script, "tools/call", {{"name", "echo"}}, c.is_zh);
    ASSERT_FALSE(answer.ok()) << c.label;
    EXPECT_EQ(answer.error(), c.error) << c.label;
  }
  // Just under the bound the line is an answer like any other.
  auto under = one_request({{"longLine", {{"tools/call", {{"bytes", (1 << 20) - 100}, {"end", true}}}}}}, "tools/call");
  ASSERT_TRUE(under.ok()) << under.error();
}

// An answer far longer than one read, within the default line bound (a tool
// may answer with a file as text), arrives whole through thousands of reads
// and is cut to what a caller keeps.
TEST_F(StdioClient, ALongAnswerInSmallPiecesIsReadWholeUnderTheDefaultBound) {
  constexpr size_t kBytes = 24u << 20;
  static_assert(kBytes < mcp::kMaxLineBytes);
  // Room for a loaded machine: the read itself takes a few seconds.
  mcp::set_request_timeout_for_testing(std::chrono::seconds(60));
  auto answer = one_request({{"longLine", {{"tools/call", {{"bytes", kBytes}, {"end", true}}}}}}, "tools/call");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const std::string& text = (*answer)["content"][0]["text"].get_ref<const std::string&>();
  EXPECT_EQ(text.size(), kBytes);
  EXPECT_EQ(text.find_first_not_of('w'), std::string::npos);
  EXPECT_EQ(mcp::tool_result_text(*answer), std::string(mcp::kMaxTextChars, 'w') + std::string(mcp::kTruncatedMarker));
}

TEST_F(StdioClient, StartRefusalsComeBeforeAnyProcess) {
  struct Case {
    const char* label;
    std::string transport;
    std::string command;
    std::string args_json;
    std::string env_json;
    bool is_zh;
    std::string expected;
  };
  const Case cases[] = {
      {"transport", "sse", "node", "[]", "{}", false, "Only stdio MCP servers are supported."},
      {"transport, Chinese", "Stdio", "node", "[]", "{}", true, "当前仅支持 stdio MCP 服务"},
      {"number among the arguments", "stdio", "node", "[1]", "{}", false,
       "invalid type: integer `1`, expected a string"},
      {"environment value not a text", "stdio", "node", "[]", R"({"A":true})", false,
       "invalid type: boolean `true`, expected a string"},
      {"unknown program", "stdio", "veltrin-no-such-program", "[]", "{}", false,
       "Failed to start MCP server Test: program `veltrin-no-such-program` was not found on PATH. Install it, or "
       "give its full path."},
      {"unknown program, Chinese", "stdio", "veltrin-no-such-program", "[]", "{}", true,
       "启动 MCP 服务 Test 失败：在搜索路径（PATH）中找不到程序 `veltrin-no-such-program`。请安装它，或填写它的完整路径。"},
  };
  for (const Case& c : cases) {
    mcp::McpServer server = test_server();
    server.transport = c.transport;
    server.command = c.command;
    server.args_json = c.args_json;
    server.env_json = c.env_json;
    auto client = mcp::spawn_server(server, c.is_zh);
    ASSERT_FALSE(client.ok()) << c.label;
    EXPECT_EQ(client.error(), c.expected) << c.label;
  }
}

TEST_F(StdioClient, TheServerGetsItsArgumentsAndEnvironmentAdded) {
  mcp::McpServer server = test_server();
  json args = json::parse(server.args_json);
  args.push_back("extra argument");
  server.args_json = args.dump();
  server.env_json = R"({"HOME":"/replaced","VELTRIN_MCP_TEST":"from env"})";
  auto client = mcp::spawn_server(server, false);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(mcp::initialize(*client, false).ok());
  auto argv = mcp::request(*client, "tools/call", {{"name", "argv"}, {"arguments", json::object()}}, false);
  ASSERT_TRUE(argv.ok()) << argv.error();
  EXPECT_EQ(mcp::tool_result_text(*argv), R"(["extra argument"])");
  for (auto [name, value] : {std::pair{"VELTRIN_MCP_TEST", "from env"}, std::pair{"HOME", "/replaced"}}) {
    auto env = mcp::request(*client, "tools/call", {{"name", "env"}, {"arguments", {{"name", name}}}}, false);
    ASSERT_TRUE(env.ok()) << env.error();
    EXPECT_EQ(mcp::tool_result_text(*env), value);
  }
  mcp::shutdown(std::move(client).value());
}

bool process_gone(pid_t pid) {
  // A killed grandchild is reaped by whoever adopted it; until then it is a
  // zombie, which counts as gone.
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    auto close = fields.rfind(')');
    if (close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST_F(StdioClient, StoppingKillsTheServerAndEverythingItStarted) {
  auto client = mcp::spawn_server(test_server({{"spawnChild", true}}), false);
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(mcp::initialize(*client, false).ok());
  auto pids = mcp::request(*client, "tools/call", {{"name", "pids"}, {"arguments", json::object()}}, false);
  ASSERT_TRUE(pids.ok()) << pids.error();
  json ids = json::parse(mcp::tool_result_text(*pids));
  pid_t server_pid = ids["pid"].get<pid_t>();
  pid_t grandchild_pid = ids["child"].get<pid_t>();
  mcp::shutdown(std::move(client).value());
  EXPECT_TRUE(process_gone(server_pid));
  EXPECT_TRUE(process_gone(grandchild_pid));
}

// The program killed while a server works: the keeper in the server's group
// ends the whole group, which would otherwise run on with the user's rights
// until its work ended.
TEST_F(StdioClient, AServerUnderWayEndsWithAKilledProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying side re-runs this test in a new process; the file it leaves
  // the server's ids in is named in the environment it inherits.
  if (::getenv("VELTRIN_KILLED_PIDS") != nullptr) {
    std::filesystem::remove_all(dir_);  // made by SetUp in the dying process, unused
  } else {
    ::setenv("VELTRIN_KILLED_PIDS", (dir_ / "pids.json").c_str(), 1);
  }
  const std::filesystem::path pids_file = ::getenv("VELTRIN_KILLED_PIDS");
  auto die_mid_request = [&] {
    auto client = mcp::spawn_server(test_server({{"spawnChild", true}, {"hang", {"tools/list"}}}), false);
    if (!client.ok() || !mcp::initialize(*client, false).ok()) std::_Exit(1);
    auto pids = mcp::request(*client, "tools/call", {{"name", "pids"}, {"arguments", json::object()}}, false);
    if (!pids.ok()) std::_Exit(2);
    std::ofstream(pids_file) << mcp::tool_result_text(*pids);
    // A request the server is still working on when the program dies.
    json pending = {{"id", 9}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", json::object()}};
    if (!mcp::write_message(*client, pending, false).ok()) std::_Exit(3);
    ::kill(::getpid(), SIGKILL);
  };
  EXPECT_EXIT(die_mid_request(),
      testing::KilledBySignal(SIGKILL), "");
  ::unsetenv("VELTRIN_KILLED_PIDS");
  std::ifstream in(pids_file);
  const json ids = json::parse(in, nullptr, false);
  ASSERT_TRUE(ids.is_object()) << "the dying program wrote no ids";
  EXPECT_TRUE(process_gone(ids["pid"].get<pid_t>()));
  EXPECT_TRUE(process_gone(ids["child"].get<pid_t>()));
}

// A server may ask the client for its roots before it answers; the client
// answers (with none of its own, so a server keeps the folders its arguments
// name) instead of leaving the server waiting out the time-out.
TEST_F(StdioClient, AServersRootsRequestIsAnsweredWhileItsAnswerIsAwaited) {
  auto answer = one_request({{"askRoots", {"tools/call"}}}, "tools/call", {{"name", "echo"}, {"arguments", {}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(json::parse(mcp::tool_result_text(*answer)),
            json({{"id", "roots-2"}, {"jsonrpc", "2.0"}, {"result", {{"roots", json::array()}}}}));
}

TEST(ToolResultText, ContentItemsBecomeOneTextCutAtTheLimit) {
  struct Case {
    const char* label;
    json result;
    std::string expected;
  };
  const Case cases[] = {
      {"text and image",
       {{"content", {{{"type", "text"}, {"text", "hello"}}, {{"type", "image"}, {"mimeType", "image/png"}, {"data", "AA=="}}}}},
       "hello\n\n" R"({"data":"AA==","mimeType":"image/png","type":"image"})"},
      {"resource item", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "file:///a"}, {"text", "x"}}}}}}},
       R"({"text":"x","uri":"file:///a"})"},
      {"text member that is no text", {{"content", {{{"type", "text"}, {"text", 5}}}}}, R"({"text":5,"type":"text"})"},
      {"empty content", {{"content", json::array()}, {"isError", false}}, R"({"content":[],"isError":false})"},
      {"no content", {{"structured", {{"b", 1}, {"a", 2}}}}, R"({"structured":{"a":2,"b":1}})"},
      {"not an object", json::array({1, 2}), "[1,2]"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcp::tool_result_text(c.result), c.expected) << c.label;

  std::string exact(mcp::kMaxTextChars - 1, 'a');
  exact += "\u00e9";  // the last character takes two bytes
  EXPECT_EQ(mcp::truncate_text(exact), exact);
  EXPECT_EQ(mcp::truncate_text(exact + "b"), exact + "\n... (truncated)");
}

}  // namespace
