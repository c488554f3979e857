// What a stdio server loads when it starts, besides the files its command
// line names. The program starts a configured server unconfined, with the
// user's rights, whenever the model calls one of its tools, so whatever the
// server's code comes from is kept from runs and the program's own tools
// (skills/kept_paths.h): the folder its script lies in (Python imports from
// there first, Node resolves relative modules there), the environment its
// interpreter belongs to (a virtual environment, the node_modules folders
// Node looks in, the folders of PYTHONPATH and NODE_PATH, a project folder
// given to a runner), and the names where it would look first and find
// nothing yet, which a run must not make.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mcp/launch_paths.h"

namespace mcp {

/// A server's environment as it starts: its configured variables, each over
/// the program's own of the same name.
using Environment = std::vector<std::pair<std::string, std::string>>;

/// What the server that `plan` starts, with `configured` variables, loads
/// as it starts: server_files, then for each file of code it runs (its
/// script, a file of its command line with a script's extension, a program
/// that starts with "#!", a module NODE_OPTIONS requires) the folder it
/// lies in (links resolved, as the interpreters resolve them) and, for
/// JavaScript, the node_modules folder and package.json of that folder and
/// of every folder above it; for a Python interpreter (or a script whose
/// "#!" names one) the pyvenv.cfg beside it and one folder up, and the
/// virtual environment that file marks; the entries of PYTHONPATH,
/// PYTHONHOME, PYTHONUSERBASE and NODE_PATH; the folder a runner is given
/// by --directory, --prefix, --cwd, --dir, --project or -C; and, for a
/// program found by name, that name in each folder of PATH searched before
/// the one it was found in. Absolute paths; links not resolved but in the
/// folders named (kept_paths keeps each link on the way); some may not
/// exist.
std::vector<std::filesystem::path> server_loads(const LaunchPlan& plan, const Environment& configured);

}  // namespace mcp
