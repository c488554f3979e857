#include "mcp/configured_files.h"

#include <string>
#include <utility>

#include "db/database.h"
#include "logs/log.h"
#include "mcp/launch_paths.h"
#include "platform/json.h"
#include "platform/sqlite.h"

namespace mcp {

std::vector<std::filesystem::path> configured_server_files(const std::filesystem::path& db_file) {
  auto connection = db::open_read_only(db_file);
  if (!connection.ok()) {
    logs::warn("skills", "cannot read the configured servers to keep their files from runs: " + connection.error());
    return {};
  }
  auto rows = connection->query_all(
      "SELECT command, args_json FROM mcp_servers WHERE transport = 'stdio'",
      [](const sqlite::Statement& row) { return std::make_pair(row.column_text(0), row.column_text(1)); });
  if (!rows.ok()) {
    logs::warn("skills", "cannot read the configured servers to keep their files from runs: " + rows.error());
    return {};
  }
  std::vector<std::filesystem::path> files;
  for (const auto& [command, args_json] : *rows) {
    std::vector<std::string> arguments;
    // A row whose arguments do not read cannot start either.
    auto parsed = jsonx::parse(args_json);
    if (parsed.ok() && parsed->is_array()) {
      for (const auto& item : *parsed) {
        if (item.is_string()) arguments.push_back(item.get<std::string>());
      }
    }
    for (auto& file : server_files(plan_launch(command, arguments))) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace mcp
