// What every configured server loads, for the runs and tools that must not
// change it: the program starts it later, unconfined, as the user's server.
#pragma once

#include <filesystem>
#include <vector>

namespace mcp {

/// What every stdio server stored in the database at `db_file` loads as it
/// starts (server_loads.h), enabled or not: a switched-off server may be
/// switched on later without a look at its files. Read through a read-only
/// connection of its own; empty when the database cannot be read (logged).
std::vector<std::filesystem::path> configured_server_loads(const std::filesystem::path& db_file);

}  // namespace mcp
