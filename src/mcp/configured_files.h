// What every configured server loads, for the runs and tools that must not
// change it: the program starts it later, unconfined, as the user's server.
#pragma once

#include <filesystem>
#include <vector>

namespace mcp {

/// What every enabled stdio server stored in the database at `db_file`
/// loads as it starts (server_loads.h), with the variables its row sets. A
/// switched-off server starts only after the user switches it on, and its
/// row would otherwise keep its folders from every workspace for nothing.
/// Read through a read-only connection of its own; empty when the database
/// cannot be read (logged).
std::vector<std::filesystem::path> configured_server_loads(const std::filesystem::path& db_file);

}  // namespace mcp
