// Reading, checking and normalising the server form.
#include "mcp/server_input.h"

#include <array>

#include "mcp/stdio_client.h"
#include "platform/text.h"

namespace mcp {

namespace {

constexpr std::array<std::string_view, 5> kPermissionLevels = {"safe", "read_only", "workspace_write", "network",
                                                               "dangerous"};

// Sorting after the parse makes the stored text independent of the key order typed: {"b":1, "a":2}
// and {"a":2,"b":1} both dump as {"a":2,"b":1}.
Result<sorted_json> parse_whole(std::string_view trimmed) {
  json value = TRY(jsonx::parse_positioned(trimmed));
  return jsonx::sorted(value);
}

}  // namespace

// The match is exact: "Safe" or "safe " is no level, and validate_server_input passes the text on
// untrimmed.
bool is_permission_level(std::string_view level) {
  for (std::string_view known : kPermissionLevels) {
    if (level == known) return true;
  }
  return false;
}

Result<McpServerInput> read_server_input(const json& value) {
  TRY(jsonx::require_object(value, "McpServerInput"));
  McpServerInput input;
  input.name = TRY(jsonx::require_string(value, "name"));
  input.enabled = TRY(jsonx::require_bool(value, "enabled"));
  input.transport = TRY(jsonx::require_string(value, "transport"));
  input.command = TRY(jsonx::require_string(value, "command"));
  input.argsJson = TRY(jsonx::require_string(value, "argsJson"));
  input.envJson = TRY(jsonx::require_string(value, "envJson"));
  input.url = TRY(jsonx::optional_string(value, "url"));
  input.permissionLevel = TRY(jsonx::require_string(value, "permissionLevel"));
  return input;
}

Result<std::string> normalize_args_json(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  // Blank text has to be answered before the parser, since an empty text is no JSON value.
  if (trimmed.empty()) return std::string("[]");
  sorted_json value = TRY(parse_whole(trimmed));
  // Only the outermost type is checked, after the parse: {"a":1} fails here, broken JSON has
  // already failed above, and [1, "x"] passes whatever its elements are.
  if (!value.is_array()) return fail("Expected a JSON array.");
  return jsonx::dump(value);
}

Result<std::string> normalize_env_json(std::string_view text) {
  std::string_view trimmed = text::trim_view(text);
  if (trimmed.empty()) return std::string("{}");
  sorted_json value = TRY(parse_whole(trimmed));
  if (!value.is_object()) return fail("Expected a JSON object.");
  return jsonx::dump(value);
}

// Each check returns at once, so a caller gets either one error or a fully filled ServerValues,
// never a partly checked one.
Result<ServerValues> validate_server_input(const McpServerInput& input, bool is_zh) {
  ServerValues values;
  // Trimming comes before the empty test, so a name of spaces alone is refused.
  values.name = text::trim(input.name);
  if (values.name.empty()) return fail(pick_text(is_zh, "Name is required.", "名称不能为空"));
  // Compared as sent: " stdio" is refused, and a form that passes carries exactly "stdio" into the
  // row.
  if (input.transport != "stdio") {
    return fail(pick_text(is_zh, "Only stdio MCP servers are supported in this version.", "当前版本仅支持 stdio MCP 服务"));
  }
  values.command = text::trim(input.command);
  if (values.command.empty()) return fail(pick_text(is_zh, "Command is required.", "命令不能为空"));
  if (!is_permission_level(input.permissionLevel)) {
    return fail(pick_text(is_zh, "Invalid permission level.", "权限级别无效"));
  }
  values.args_json = TRY(normalize_args_json(input.argsJson));
  values.env_json = TRY(normalize_env_json(input.envJson));
  values.enabled = input.enabled;
  values.transport = input.transport;
  // The url is carried over as sent, neither trimmed nor checked; an absent one stays nullopt.
  values.url = input.url;
  values.permission_level = input.permissionLevel;
  return values;
}

}  // namespace mcp
