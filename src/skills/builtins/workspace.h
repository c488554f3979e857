// The session's workspace folder and how a path named by the model is kept
// inside it. The folder is held open, and every path below it is opened
// below that descriptor in one step (platform/beneath.h): no symbolic link
// is followed anywhere under the workspace and ".." never climbs above it.
// What a tool then checks (a file, a folder, its size) it checks on the
// descriptor it opened, never on the name again, because a process working
// in the workspace (a script skill's child) can swap a folder for a link at
// any moment; a name checked first and opened later would follow it out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

namespace skills::builtins {

/// True when `path` equals `root` or lies below it, component by component
/// ("/w/ab" is not inside "/w/a"). Both must be canonical.
bool is_inside_workspace(const std::filesystem::path& path, const std::filesystem::path& root);

/// The canonical workspace folder. Fails with "skills.workspaceMissing" when
/// the folder is absent or blank, "skills.workspaceNotFound" when it cannot
/// be resolved, "skills.workspaceNotDir" when it is no folder.
Result<std::filesystem::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh);

/// The workspace held open.
struct WorkspaceRoot {
  std::filesystem::path path;  // canonical; what "{root}" and every message show
  process::UniqueFd fd;        // the folder (O_PATH); model-named paths are opened below it
};

/// resolve_workspace_root, then the folder opened. The same texts.
Result<WorkspaceRoot> open_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh);

/// "skills.pathOutsideWorkspace" naming the root: the answer to a link on
/// the way, wherever it points.
Error outside_error(const WorkspaceRoot& root, bool is_zh);

/// An existing file or folder below the root, opened.
struct WorkspaceEntry {
  std::string relative;        // the names below the root joined by "/"; "" for the root itself
  std::filesystem::path path;  // the root's path joined with them: its real path, for messages
  process::UniqueFd fd;        // O_PATH, never a link
  struct stat info {};         // the status of `fd`
};

/// The existing entry that `path_text` names relative to the root (empty
/// names the root). Fails with "skills.relativeReadOnly" for an absolute
/// path, "skills.pathOutsideWorkspace" when the path is or passes through a
/// symbolic link or climbs above the root by ".." to something that exists,
/// and otherwise the OS error text (a missing file, say).
Result<WorkspaceEntry> open_existing_path(std::string_view path_text, const WorkspaceRoot& root, bool is_zh);

/// Opens `entry` again below the root with the open(2) `flags`, to read it.
/// The descriptor may be of something else by now (never outside, never a
/// link): check its own status. Fails with open_existing_path's texts.
Result<process::UniqueFd> reopen_entry(const WorkspaceEntry& entry, const WorkspaceRoot& root, int flags,
                                       bool is_zh);

/// The path of open_existing_path alone, for a consumer that is itself
/// confined by the kernel (the shell's working folder).
Result<std::filesystem::path> resolve_existing_path(std::string_view path_text, const std::filesystem::path& root,
                                                    bool is_zh);

/// A file or folder to be written: the folder it goes in, opened below the
/// root, and its final name, itself not looked at yet.
struct WriteTarget {
  process::UniqueFd parent;    // O_PATH folder below the root
  std::string name;            // never "", "." or ".."
  std::filesystem::path path;  // for messages: the parent's real path and the name

  /// Adds `suffix` to the final name (an extension a tool supplies).
  void append(std::string_view suffix);
};

/// Fails with "skills.pathRequired", "skills.relativeWriteOnly",
/// "skills.parentMissing", the OS error text of a missing parent,
/// "skills.pathOutsideWorkspace" (the parent is or passes through a link, or
/// lies above the root) or "skills.invalidTargetPath" (a final "..").
Result<WriteTarget> resolve_write_target(std::string_view path_text, const WorkspaceRoot& root, bool is_zh);

/// Whether the target may be written, by what is there now, links not
/// followed: a symbolic link is refused as outside the workspace
/// ("skills.pathOutsideWorkspace") wherever it points; anything else there
/// needs "overwrite": true ("skills.targetExists") and must not be a folder
/// ("skills.targetIsDir"). Nothing there passes.
Status check_write_target(const WriteTarget& target, const json& arguments, const WorkspaceRoot& root, bool is_zh);

/// Opens the target to write its whole content: creates it (O_EXCL, so
/// never through a link nor over something that appeared meanwhile) or, with
/// `overwrite`, opens the file there without following a link and empties
/// it. Fails with "skills.pathOutsideWorkspace" (a link there),
/// `exists_key` (something there, no overwrite), "skills.targetIsDir",
/// "skills.fs.verifyNotFile" (no regular file: a device, a pipe that has a
/// reader) or the OS error text (a pipe without one: ENXIO).
Result<process::UniqueFd> open_write_target(const WriteTarget& target, bool overwrite, const WorkspaceRoot& root,
                                            bool is_zh, std::string_view exists_key = "skills.targetExists");

/// A folder for several output files, below the root.
struct OutputDir {
  process::UniqueFd fd;        // O_PATH folder
  std::filesystem::path path;  // its real path, for messages and children
};

/// The folder `dir_text` names, made (one level, below an existing parent)
/// when nothing is there. Fails with "skills.outputDirRelative",
/// "skills.outputDirParentMissing", the OS error text,
/// "skills.pathOutsideWorkspace" (a link on the way or a climb above the
/// root) or "skills.outputDirNotDir".
Result<OutputDir> resolve_output_dir(std::string_view dir_text, const WorkspaceRoot& root, bool is_zh);

/// The file `name` in `dir` as a write target. Fails with the OS error text
/// when the folder's descriptor cannot be duplicated.
Result<WriteTarget> target_in(const OutputDir& dir, std::string name);

}  // namespace skills::builtins
