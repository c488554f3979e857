// Whether a server's latest start failed, for the list to mark it. A server
// the user switched on stays on when a test or a tool call cannot start it
// (the switch is the user's), so the list is where the failure shows until
// a later start succeeds or the server's command line changes.
//
// Kept for this run of the program only: a start is tried again whenever a
// server is tested or called, so what failed before a restart says little.
#pragma once

#include <optional>
#include <string>

#include "mcp/server_record.h"

namespace mcp {

/// Notes how the latest start of `server` (as stored) went: its failure
/// text, or none when it started and answered. Safe from any thread.
void note_start(const McpServer& server, std::optional<std::string> failure);

/// The failure text of the latest start of `server`, when that start failed
/// and the server's command, arguments and environment are still what they
/// were then.
std::optional<std::string> start_failure(const McpServer& server);

}  // namespace mcp
