/*
 * Turns the enabled stdio rows of the server table into a flat list of the paths those servers
 * load. Each row's JSON texts are decoded leniently, its command line goes through plan_launch,
 * and server_loads combines that plan with the row's variables. A database failure is logged and
 * gives an empty list, so callers cannot tell it from having no servers.
 */
#include "mcp/configured_files.h"

#include <string>
#include <tuple>
#include <utility>

#include "db/database.h"
#include "logs/log.h"
#include "mcp/launch_paths.h"
#include "mcp/server_loads.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace mcp {

namespace {

// The variables a row configures, as text; values under secret names stay
// sealed (no variable that decides what a server loads is one).
Environment configured_environment(const std::string& env_json) {
  Environment variables;
  auto parsed = jsonx::parse(env_json);
  // Unreadable env text counts as no variables, so the row is still examined.
  if (!parsed.ok() || !parsed->is_object()) return variables;
  for (const auto& [key, value] : parsed->items()) {
    // {"A":"x","B":1} yields only A.
    if (value.is_string()) variables.emplace_back(key, value.get<std::string>());
  }
  return variables;
}

}  // namespace

std::vector<std::filesystem::path> configured_server_loads(const std::filesystem::path& db_file) {
  auto connection = db::open_read_only(db_file);
  if (!connection.ok()) {
    logs::warn("skills", "cannot read the configured servers to keep their files from runs: " + connection.error());
    return {};
  }
  auto rows = connection->query_all(
      "SELECT command, args_json, env_json FROM mcp_servers WHERE transport = 'stdio' AND enabled != 0",
      [](const sqlite::Statement& row) {
        return std::make_tuple(row.column_text(0), row.column_text(1), row.column_text(2));
      });
  if (!rows.ok()) {
    logs::warn("skills", "cannot read the configured servers to keep their files from runs: " + rows.error());
    return {};
  }
  std::vector<std::filesystem::path> files;
  for (const auto& [command, args_json, env_json] : *rows) {
    std::vector<std::string> arguments;
    // A row whose arguments do not read cannot start either.
    auto parsed = jsonx::parse(args_json);
    // If this fails, the command is still planned with no arguments.
    if (parsed.ok() && parsed->is_array()) {
      for (const auto& item : *parsed) {
        if (item.is_string()) arguments.push_back(item.get<std::string>());
      }
    }
    for (auto& path : server_loads(plan_launch(command, arguments), configured_environment(env_json))) {
      // Paths are appended row by row without removing duplicates across servers.
      files.push_back(std::move(path));
    }
  }
  return files;
}

}  // namespace mcp
