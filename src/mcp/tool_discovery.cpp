// Discovery of a server's tools.
#include "mcp/tool_discovery.h"

#include "mcp/stdio_client.h"

namespace mcp {

namespace {

json default_schema() {
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = json::object();
  return schema;
}

}  // namespace

Result<std::vector<McpTool>> read_tools(const json& result, bool is_zh) {
  const json* tools = nullptr;
  if (result.is_object()) {
    auto member = result.find("tools");
    // Borrows from `result` without copying. A missing or non-array "tools" leaves the pointer
    // null and fails below, while an empty array succeeds with an empty list.
    if (member != result.end() && member->is_array()) tools = &*member;
  }
  if (tools == nullptr) {
    return fail(pick_text(is_zh, "MCP server returned no tools list.", "MCP 服务没有返回工具列表"));
  }
  std::vector<McpTool> list;
  for (const auto& item : *tools) {
    auto name = jsonx::get_string(item, "name");
    // One nameless item does not fail the listing: [{"name":"a"},{"description":"x"}] yields one
    // tool.
    if (!name) continue;
    McpTool tool;
    tool.name = *name;
    tool.description = jsonx::get_string(item, "description").value_or("");
    auto schema = item.find("inputSchema");
    // Only an absent schema gets the default; one that is present is kept whatever its type.
    tool.inputSchema = schema == item.end() ? default_schema() : *schema;
    list.push_back(std::move(tool));
  }
  return list;
}

Result<std::vector<McpTool>> list_tools(const McpServer& server, bool is_zh) {
  McpClient client = TRY(spawn_server(server, is_zh));
  // Inside the lambda a TRY returns from the lambda alone, so a failed step still reaches the
  // shutdown below.
  auto tools = [&]() -> Result<std::vector<McpTool>> {
    TRY(initialize(client, is_zh));
    json result = TRY(request(client, "tools/list", json::object(), is_zh));
    return read_tools(result, is_zh);
  }();
  shutdown(std::move(client));
  return tools;
}

std::string schema_text(const McpTool& tool) { return jsonx::dump(jsonx::sorted(tool.inputSchema)); }

}  // namespace mcp
