// How a server's stored command line starts, and what it names.
//
// A server starts as its README says and as the user typed it: in the folder
// the program was started from (the launch folder), so `node build/index.js`
// and `python3 server.py` name files there and a server that reads its own
// working folder sees that one. The exception is the package runners (npx,
// uvx, pnpm dlx, bunx, pipx run, …): they prefer what they find in their
// working folder and read its settings (node_modules/.bin, .npmrc,
// pyproject.toml, uv.toml; `python -m pkg` and other inline forms look up
// code there first), and the launch folder may be a conversation's
// workspace that a run wrote to. A runner starts in the program's own empty
// folder (platform/launch_folder.h), and only a path spelt as one ("./x",
// "../x", "--dir=./x") is read from the launch folder; a bare "owner/repo"
// or "@scope/pkg" stays a package name for it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mcp {

/// One server start, worked out from its stored command and arguments.
struct LaunchPlan {
  /// The argument list: the program (as found, see `program`) and then the
  /// arguments, each as the server gets it.
  std::vector<std::string> argv;
  /// Where the server works: the launch folder, or none for the program's
  /// own folder (package runners, or no launch folder to read).
  std::optional<std::filesystem::path> cwd;
  /// Whether the command is a package runner, or an interpreter given
  /// inline code or a module: it starts in the program's own folder.
  bool runner = false;
  /// The program's file: a path as written (made absolute below the launch
  /// folder when relative), or a bare name found in PATH. None when a bare
  /// name is not in PATH.
  std::optional<std::filesystem::path> program;
  /// What the command was looked for as, for the text that says it is
  /// missing: the bare name, or the absolute path.
  std::string looked_for;
  bool bare_name = false;
  /// The script an interpreter (node, python3, …) is asked to run, as an
  /// absolute path, when one is named; it may not exist.
  std::optional<std::filesystem::path> script;
};

/// Works out how `command` with `arguments` starts. Nothing is started; the
/// file system is read only to find the program.
LaunchPlan plan_launch(const std::string& command, const std::vector<std::string>& arguments);

/// The files of a server's command line that a run must not change: the
/// program's file and every argument (or option value) that names an
/// existing regular file, as the server reads it (absolute; a link on the
/// way is left as it is, so that the link itself can be kept beside where
/// it leads). Folders are left out: a folder argument is usually data the
/// server serves, often the launch folder itself.
std::vector<std::filesystem::path> server_files(const LaunchPlan& plan);

/// The absolute folders of PATH, in the order a bare program name is looked
/// up in them (relative entries are left out).
std::vector<std::filesystem::path> search_folders();

/// Whether `command` (a bare name or a path; its file name counts) is a
/// package runner or a project tool that reads its working folder's
/// settings.
bool is_package_runner(const std::string& command);

}  // namespace mcp
