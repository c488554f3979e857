// The files of every configured server, for the runs that must not change
// them: what the program starts later, unconfined, as the user's server.
#pragma once

#include <filesystem>
#include <vector>

namespace mcp {

/// The files (launch_paths.h server_files) of every stdio server stored in
/// the database at `db_file`, enabled or not: a switched-off server may be
/// switched on later without a look at its files. Read through a read-only
/// connection of its own; empty when the database cannot be read (logged).
std::vector<std::filesystem::path> configured_server_files(const std::filesystem::path& db_file);

}  // namespace mcp
