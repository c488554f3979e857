// MCP environment values that hold keys or tokens, at rest and on the page.
// Stored env_json keeps its shape (a compact object with sorted keys); only
// the values under secret-looking names change: sealed in the database,
// opened only to start the server, masked in every answer to the page. A
// masked value sent back unchanged keeps the stored secret.
#pragma once

#include <string>
#include <string_view>

#include "mcp/server_record.h"
#include "platform/json.h"
#include "platform/result.h"

namespace sqlite {
class Connection;
}

namespace mcp {

/// True for variable names that carry credentials: names that contain KEY,
/// TOKEN, SECRET, PASSWORD, PASSWD, CREDENTIAL or AUTH in any letter case.
bool is_secret_env_name(std::string_view name);

/// The env text to store for `normalized` (a normalised env object text):
/// every non-empty text value under a secret name sealed. A value that is
/// exactly the page's mask of the secret stored under the same name in
/// `previous_stored` (the row's env text before this write; "{}" for a new
/// row) keeps that secret. Fails when the secret store cannot be loaded or a
/// previous value cannot be opened.
Result<std::string> seal_env_json(const sqlite::Connection& connection, std::string_view normalized,
                                  std::string_view previous_stored);

/// The env text with every sealed value opened, for starting the server. A
/// text that is not a JSON object comes back unchanged (the client reports
/// it). Fails when a sealed value does not open under this install's key.
Result<std::string> open_env_json(const sqlite::Connection& connection, std::string_view stored);

/// `server` with its env values opened.
Result<McpServer> open_server_env(const sqlite::Connection& connection, McpServer server);

/// The env text as the page sees it: values under secret names masked.
std::string page_env_json(const sqlite::Connection& connection, std::string_view stored);

/// write_server_json with the env text as the page sees it.
json page_server_json(const sqlite::Connection& connection, const McpServer& server);

}  // namespace mcp
