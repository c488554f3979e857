// The session's workspace folder and how a path named by the model is kept
// inside it. The folder is opened from "/" name by name without following a
// link (it was stored canonical, so a link on its path has appeared since,
// maybe made by another session's child) and held open; every path below it
// is then resolved below that descriptor (platform/beneath.h), following
// the links that stay inside (a project's docs folder linked elsewhere in
// it, node_modules/.bin) and refusing one that leads out or a ".." that
// climbs above the root. What a tool then checks (a file, a folder, its
// size) it checks on the descriptor it opened, never on the name again,
// because a process working in the workspace (a script skill's child) can
// swap a folder for a link at any moment; a name checked first and opened
// later would follow it out. The restricted shell's argument guard resolves
// with the same code, so a path the file tools refuse the shell refuses too.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/beneath.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/result.h"

namespace skills::execution {
class KeptSet;
}

namespace skills::builtins {

/// True when `path` equals `root` or lies below it, component by component
/// ("/w/ab" is not inside "/w/a"). Both must be canonical.
bool is_inside_workspace(const std::filesystem::path& path, const std::filesystem::path& root);

/// The workspace held open.
struct WorkspaceRoot {
  std::filesystem::path path;  // canonical; what "{root}" and every message show
  process::UniqueFd fd;        // the folder (O_PATH); model-named paths are opened below it

  /// The root for beneath::resolve.
  beneath::Root held() const { return beneath::Root{fd.get(), path.native()}; }
};

/// The session's stored folder (trimmed), opened from "/" without following
/// a link in any component ("." and empty names skipped, ".." taking the
/// name before it away), and allowed as a workspace. Fails with
/// "skills.workspaceMissing" when the folder is absent or blank,
/// "skills.workspaceLinked" naming the component that is a symbolic link
/// now, "skills.workspaceNotFound" when it cannot be reached (a relative
/// text too), "skills.workspaceNotDir" when it is no folder, or a
/// sessions::check_workspace_allowed text.
Result<WorkspaceRoot> open_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh);

/// The path of open_workspace_root, with its texts.
Result<std::filesystem::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh);

/// "skills.pathOutsideWorkspace" naming the root: the answer to a ".." that
/// climbs above it.
Error outside_error(const WorkspaceRoot& root, bool is_zh);

/// "skills.pathOutsideWorkspace" and, on a line of its own,
/// "skills.pathLinkLeadsOut" naming the link (`link`: its names below the
/// root).
Error link_out_error(const WorkspaceRoot& root, std::string_view link, bool is_zh);

/// The text of a failed beneath::resolve of `relative` below the root: a
/// link leading out (link_out_error); a ".." climbing above the root to
/// something that exists ("skills.pathOutsideWorkspace"; to nothing, the OS
/// error text of a missing file, as anywhere else); otherwise the OS error
/// text (ELOOP for a loop of links).
Error resolve_error(const beneath::Resolved& failed, const WorkspaceRoot& root, std::string_view relative,
                    bool is_zh);

/// An existing file or folder below the root, opened.
struct WorkspaceEntry {
  std::string relative;        // its real names below the root joined by "/"; "" for the root itself
  std::filesystem::path path;  // the root's path joined with them: its real path, for messages
  process::UniqueFd fd;        // O_PATH, never a link
  struct stat info {};         // the status of `fd`
};

/// The existing entry that `path_text` names relative to the root (empty
/// names the root), links that stay inside followed. Fails with
/// "skills.relativeReadOnly" for an absolute path, else resolve_error's
/// texts.
Result<WorkspaceEntry> open_existing_path(std::string_view path_text, const WorkspaceRoot& root, bool is_zh);

/// Opens `entry` again below the root with the open(2) `flags`, to read it.
/// The descriptor may be of something else by now (never outside): check
/// its own status. Fails with open_existing_path's texts.
Result<process::UniqueFd> reopen_entry(const WorkspaceEntry& entry, const WorkspaceRoot& root, int flags,
                                       bool is_zh);

/// The real path of open_existing_path alone.
Result<std::filesystem::path> resolve_existing_path(std::string_view path_text, const WorkspaceRoot& root,
                                                    bool is_zh);

/// A file or folder to be written: the folder it goes in, opened below the
/// root, and its final name, itself not looked at yet.
struct WriteTarget {
  process::UniqueFd parent;    // O_PATH folder below the root
  std::string name;            // never "", "." or ".."
  std::string relative;        // the parent's real names below the root and the name, joined by "/"
  std::filesystem::path path;  // for messages: the parent's real path and the name
  /// What the workspace keeps from the program's writers (kept_in), looked
  /// up once for the call; every create or write below checks it.
  std::shared_ptr<const execution::KeptSet> kept;

  /// Adds `suffix` to the final name (an extension a tool supplies).
  void append(std::string_view suffix);
};

/// What the workspace keeps from every writer (skills/kept_paths.h), looked
/// up now. Fails with the text that says why nothing in it may be changed
/// (Kept::refusal), if so.
Result<std::shared_ptr<const execution::KeptSet>> kept_in(const WorkspaceRoot& root, bool is_zh);

/// Fails with "skills.keptPath" naming `shown` when writing the entry
/// `name` of the folder `folder` would change what `kept` keeps
/// (execution::KeptSet::covers).
Status check_not_kept(const execution::KeptSet& kept, int folder, std::string_view name,
                      const std::filesystem::path& shown, bool is_zh);

/// For a path another program is to write (curl's output): fails with
/// "skills.keptPath" when it names ".git" anywhere or its first name not
/// there yet (or its last) lies where check_not_kept refuses. What it
/// cannot resolve is left to the kernel's rules of the run.
Status check_path_not_kept(std::string_view path_text, const WorkspaceRoot& root, bool is_zh);

/// The parent is resolved as open_existing_path resolves a path, links that
/// stay inside followed; then what the workspace keeps is looked up
/// (kept_in) and the target checked against it, and a path that names
/// ".git" anywhere is refused as well ("skills.keptPath"): the program's
/// own writers never write in a repository's git folder. Fails with "skills.pathRequired",
/// "skills.relativeWriteOnly", "skills.parentMissing", "skills.invalidTargetPath"
/// (a final ".."), "skills.pathOutsideWorkspace" for the root itself (its
/// parent lies outside), or resolve_error's texts (a missing parent: the OS
/// error text).
Result<WriteTarget> resolve_write_target(std::string_view path_text, const WorkspaceRoot& root, bool is_zh);

/// What is at the target, links not followed; nullopt when nothing (or
/// nothing that can be looked at).
std::optional<struct stat> status_at(const WriteTarget& target);

/// What a link at the target names below the root: its status, or nullopt
/// when it names nothing (yet). Fails with link_out_error when it leads out,
/// or the OS error text.
Result<std::optional<struct stat>> through_link(const WriteTarget& target, const WorkspaceRoot& root, bool is_zh);

/// Whether the target may be written, by what is there now: nothing kept
/// (check_not_kept, "skills.keptPath"), and a symbolic link
/// there is followed while it stays inside and refused (link_out_error)
/// when it leads out; anything there, a link included, needs "overwrite":
/// true ("skills.targetExists") and must not be a folder
/// ("skills.targetIsDir"). Nothing there passes.
Status check_write_target(const WriteTarget& target, const json& arguments, const WorkspaceRoot& root, bool is_zh);

/// Opens the target to write its whole content: creates it (O_EXCL below the
/// parent's descriptor, so never through a link nor over something that
/// appeared meanwhile) or, with `overwrite`, opens what is there and empties
/// it once it is known to be a regular file; a link there is followed below
/// the root while it stays inside (and what it names created when missing).
/// What the workspace keeps is checked on the parent's descriptor right
/// before, and for a link on what it led to, before anything is emptied (a
/// file made through it is removed again). Fails with "skills.keptPath",
/// link_out_error (a link there leads out), `exists_key`
/// (something there, no overwrite), "skills.targetIsDir",
/// "skills.fs.verifyNotFile" (no regular file: a device, a pipe that has a
/// reader) or the OS error text (a pipe without one: ENXIO).
Result<process::UniqueFd> open_write_target(const WriteTarget& target, bool overwrite, const WorkspaceRoot& root,
                                            bool is_zh, std::string_view exists_key = "skills.targetExists");

/// A folder for several output files, below the root.
struct OutputDir {
  process::UniqueFd fd;        // O_PATH folder
  std::string relative;        // its real names below the root
  std::filesystem::path path;  // its real path, for messages and children
  std::shared_ptr<const execution::KeptSet> kept;  // as WriteTarget::kept
};

/// The folder `dir_text` names (links that stay inside followed), made (one
/// level, below an existing parent) when nothing is there. Fails with
/// "skills.outputDirRelative", "skills.outputDirParentMissing",
/// "skills.outputDirNotDir", kept_in's and check_not_kept's texts (for a
/// folder to make) or resolve_error's texts.
Result<OutputDir> resolve_output_dir(std::string_view dir_text, const WorkspaceRoot& root, bool is_zh);

/// The file `name` in `dir` as a write target. Fails with the OS error text
/// when the folder's descriptor cannot be duplicated.
Result<WriteTarget> target_in(const OutputDir& dir, std::string name);

}  // namespace skills::builtins
