// The folder the program was started in, and the folder it works in after.
//
// A user who starts the program from a project folder and makes that folder
// a conversation's workspace lets confined tools write where the program
// itself stands. Every program started outside a confined run (MCP servers
// and the package runners they go through, the desktop opener, converters,
// workers, version probes) inherits the working folder, and many read
// configuration and code from it on their own: npx prefers a package under
// its folder's node_modules and reads its .npmrc, uvx its uv.toml,
// interpreter shims .python-version, and a "." in PATH finds programs there.
// So the program records where it was launched and then moves into an empty
// folder of its own under the data folder, which no workspace can be or
// hold (a workspace may not hold the data folder): children start there and
// find nothing a workspace planted, in that folder or above it.
//
// What the user said relative to the launch folder keeps meaning that: a
// relative path is resolved against the recorded launch folder, never
// against the process's working folder once it has moved. A child that
// must see the launch folder as its own (an MCP server the user set up
// there, mcp/launch_paths.h) names it as its folder.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace launch_folder {

/// The folder below the data folder where the program works and its
/// children start.
inline constexpr const char* kStartFolderName = "start";

/// Records the process's working folder as the launch folder. Only the first
/// call records; later ones keep it. Call it first thing at start, before
/// anything can change the working folder.
void record();

/// The launch folder: the recorded one, or (when nothing was recorded yet)
/// the process's working folder, recorded now. Nothing when the working
/// folder cannot be read (it was removed).
std::optional<std::filesystem::path> get();

/// `path` as the user meant it: unchanged when absolute or empty, else below
/// the launch folder (lexically, nothing is opened). Unchanged when there is
/// no launch folder to read.
std::filesystem::path resolve(const std::filesystem::path& path);

/// Records the launch folder, makes `<data_dir>/start` (owner only, with its
/// parents) and moves the process's working folder there, PWD included, so
/// children that read PWD rather than their real folder agree. Fails with
/// the system's error text; the working folder is left as it was then.
/// Call it at start, before other threads start children.
Status leave(const std::filesystem::path& data_dir);

/// Tests: forgets the recorded launch folder (the working folder is left as
/// it is), so the next record is made afresh.
void forget_for_testing();

}  // namespace launch_folder
