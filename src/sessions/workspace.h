// A session's workspace folder: the one folder the agent's file and shell
// tools may work in for that session. Those tools write wherever it
// reaches, so it may be neither the whole file system nor a folder that
// holds the program's own data (its database, keys and installed skills)
// or lies inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/result.h"

namespace sessions {

/// Whether a canonical folder may be a workspace: fails with
/// "sessions.workspaceIsRoot" for "/" and "sessions.workspaceDataFolder"
/// (naming the data folder) when it holds `data_dir` or lies inside it.
/// Without a data folder only "/" is refused.
Status check_workspace_allowed(const std::filesystem::path& folder,
                               const std::optional<std::filesystem::path>& data_dir, bool is_zh);

/// The program's data folder as the configuration places it, for code that
/// runs without the application state (the tools); none when the user has
/// no home folder to place it in.
std::optional<std::filesystem::path> program_data_dir();

/// The canonical absolute form of an existing folder (symbolic links and dot
/// components resolved, relative paths against the launch folder; bytes
/// that are not UTF-8 shown as U+FFFD), allowed as a workspace against
/// `data_dir`. Fails with "sessions.workspaceNotExists" when the path cannot
/// be reached, "sessions.workspaceNotDir" when it is not a folder (in the
/// given language), a check_workspace_allowed text, or the system's text.
/// Creates nothing.
Result<std::string> check_workspace_dir(const std::string& path, const std::optional<std::filesystem::path>& data_dir,
                                        bool is_zh);

}  // namespace sessions
