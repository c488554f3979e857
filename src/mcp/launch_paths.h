// Where the relative paths of a server's command line lead. Servers start in
// the program's own folder (platform/launch_folder.h), not in the folder the
// program was launched in, which may be a workspace; a path the user wrote
// relative to the launch folder must still name what it named there.
#pragma once

#include <string>
#include <vector>

namespace mcp {

/// The argument list a server starts with: `command` and then `arguments`.
/// A command that holds a "/" without starting with one ("./server",
/// "bin/server": exec reads it as a path from the working folder, while a
/// bare name is looked up in PATH) and an argument that says it is a
/// relative path (".", "..", or starting with "./" or "../"; also as the
/// value of an option, "--dir=./data") are made absolute below the launch
/// folder. Every other text is passed as written: "owner/repo" or
/// "@scope/pkg" may be a package to a package runner, and reading such a
/// text as a path would let whatever lies in the launch folder stand in for
/// that package.
std::vector<std::string> launch_argv(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace mcp
