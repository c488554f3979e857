// One MCP tool call: metadata, server row, enabled check, then the
// short-lived exchange; every failure becomes an error outcome.
#include "mcp/tool_call.h"

#include "mcp/env_secrets.h"
#include "mcp/server_record.h"
#include "mcp/skill_metadata.h"
#include "mcp/start_outcomes.h"
#include "mcp/stdio_client.h"
#include "platform/text.h"

namespace mcp {

namespace {

// The server with its secrets opened for the start; `stored` gets it as
// stored.
Result<McpServer> runnable_server(const sqlite::Connection& connection, const skills::SkillRecord& skill,
                                  std::string& tool_name, std::optional<McpServer>& stored, bool is_zh) {
  if (!skill.metadata) return fail(pick_text(is_zh, "MCP skill is missing metadata.", "MCP 技能缺少元数据"));
  McpSkillMetadata metadata = TRY(parse_skill_metadata(*skill.metadata));
  McpServer server = TRY(load_server(connection, metadata.serverId));
  if (!server.enabled) return fail(pick_text(is_zh, "MCP server is disabled.", "MCP 服务未启用"));
  // Both out parameters are filled only once the enabled check has passed. A failure before that
  // leaves them empty, and call_tool returns on it without reading either.
  tool_name = metadata.toolName;
  // Copied before the move below and before the secrets are opened, so note_start is given the
  // record as stored.
  stored = server;
  return open_server_env(connection, std::move(server));
}

// The call's exchange; the server's start counts as failed when it failed
// before the server answered "initialize".
Result<json> exchange(McpClient& client, const McpServer& stored, const std::string& tool_name,
                      const json& arguments, bool is_zh) {
  auto initialized = initialize(client, is_zh);
  // Noted before the TRY that may return, so a failed handshake is recorded as well as a good one;
  // nullopt stands for success. A later "tools/call" failure leaves this note as it is.
  note_start(stored, initialized.ok() ? std::nullopt : std::optional<std::string>(initialized.error()));
  TRY(std::move(initialized));
  json params = json::object();
  params["arguments"] = arguments;
  params["name"] = tool_name;
  return request(client, "tools/call", params, is_zh);
}

ToolCallOutcome outcome_of(const json& result, bool is_zh) {
  std::string text = tool_result_text(result);
  bool is_error = false;
  if (auto flag = jsonx::get_bool(result, "isError")) is_error = *flag;
  if (is_error) {
    // Blank text is replaced in both branches, so a result whose text is " " becomes {true, "MCP
    // tool returned an error."} when flagged, and the fixed no-output text with is_error false
    // otherwise.
    if (text::is_blank(text)) text = pick_text(is_zh, "MCP tool returned an error.", "MCP 工具返回错误");
    return {true, std::move(text)};
  }
  if (text::is_blank(text)) {
    text = pick_text(is_zh, "(MCP tool completed with no output.)", "(MCP 工具执行完成，但没有输出。)");
  }
  return {false, std::move(text)};
}

}  // namespace

ToolCallOutcome call_tool(const sqlite::Connection& connection, const skills::SkillRecord& skill,
                          const json& arguments, bool is_zh) {
  std::string tool_name;
  std::optional<McpServer> stored;
  auto server = runnable_server(connection, skill, tool_name, stored, is_zh);
  if (!server.ok()) return {true, server.error()};
  auto client = spawn_server(server.value(), is_zh);
  if (!client.ok()) {
    // `stored` holds a value here because runnable_server succeeded. There is no client to stop on
    // this path, and exchange, which notes the other starts, is not reached.
    note_start(*stored, client.error());
    return {true, client.error()};
  }
  auto result = exchange(client.value(), *stored, tool_name, arguments, is_zh);
  // Comes before the result is looked at, so an answer and a failure both stop the server.
  // `client` is moved from and must not be used below.
  shutdown(std::move(client).value());
  if (!result.ok()) return {true, result.error()};
  return outcome_of(result.value(), is_zh);
}

}  // namespace mcp
