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

/// True for variable names that carry credentials (secrets::is_secret_name:
/// OPENAI_API_KEY, GITHUB_TOKEN, DB_PASSWORD, AWS_SECRET_ACCESS_KEY, ...).
bool is_secret_env_name(std::string_view name);

/// The env text to store for `normalized` (a normalised env object text):
/// every non-empty text value under a secret name sealed. A value that is
/// exactly the page's mask of the secret stored under the same name in
/// `previous_stored` (the row's env text before this write; "{}" for a new
/// row) keeps that secret; a previous value that no longer opens is treated
/// as absent, so a lost secret can be typed again. Fails when the secret
/// store cannot be loaded.
Result<std::string> seal_env_json(const sqlite::Connection& connection, std::string_view normalized,
                                  std::string_view previous_stored);

/// The env text with every sealed value opened, for starting the server. A
/// text that is not a JSON object comes back unchanged (the client reports
/// it). Fails when a sealed value does not open under this install's key.
Result<std::string> open_env_json(const sqlite::Connection& connection, std::string_view stored);

/// `server` with its env values opened.
Result<McpServer> open_server_env(const sqlite::Connection& connection, McpServer server);

/// The env text as the page sees it: values under secret names masked, and
/// a sealed value that no longer opens shown as the empty text.
std::string page_env_json(const sqlite::Connection& connection, std::string_view stored);

/// write_server_json with the env text as the page sees it, and
/// "lastStartFailure": the failure text of the server's latest start when it
/// failed (start_outcomes.h), else null.
json page_server_json(const sqlite::Connection& connection, const McpServer& server);

}  // namespace mcp
