// What a run may read in its workspace but never change: what the user's own
// tools and the program later run there, unconfined, with the user's
// rights. The workspace repository's .git (its configuration names
// programs git starts, its hooks are programs) and the files of every
// configured MCP server (the program starts them on the next test or tool
// call). The confinement keeps them (confinement::Rules::read_only_within).
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace skills::execution {

/// Where the configured servers' files come from: set once at start
/// (mcp::configured_server_files on the program's database), read on every
/// run. Without one, no server file is kept.
using ServerFilesSource = std::function<std::vector<std::filesystem::path>()>;
void set_server_files_source(ServerFilesSource source);

/// The kept paths inside `workspace` (an absolute folder; the paths are
/// below it as written): its `.git` (a folder, or the file of a linked
/// worktree, with the folder that file names and that folder's common
/// folder when they lie inside the workspace) and the configured servers'
/// files that lie inside it. Links among them are left out (the
/// confinement cannot keep a link itself; where it leads is checked as a
/// path of its own).
std::vector<std::filesystem::path> kept_paths(const std::filesystem::path& workspace);

}  // namespace skills::execution
