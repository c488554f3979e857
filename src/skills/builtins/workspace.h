// The session's workspace folder and how a path named by the model is kept
// inside it. Every rule works on canonical paths (real-path resolution: every
// link, "." and ".." resolved), so neither ".." nor a symbolic link leads out.
// The rules are checked when called; a folder that changes afterwards is not
// guarded against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"

namespace skills::builtins {

/// True when `path` equals `root` or lies below it, component by component
/// ("/w/ab" is not inside "/w/a"). Both must be canonical.
bool is_inside_workspace(const std::filesystem::path& path, const std::filesystem::path& root);

/// The canonical workspace folder. Fails with "skills.workspaceMissing" when
/// the folder is absent or blank, "skills.workspaceNotFound" when it cannot
/// be resolved, "skills.workspaceNotDir" when it is no folder.
Result<std::filesystem::path> resolve_workspace_root(const std::optional<std::string>& workspace_dir, bool is_zh);

/// The canonical path of an existing file or folder named relative to `root`
/// (empty names the root). Fails with "skills.relativeReadOnly" for an
/// absolute path, the OS error text when it cannot be resolved (missing), and
/// "skills.pathOutsideWorkspace" when it resolves outside the root.
Result<std::filesystem::path> resolve_existing_path(std::string_view path_text, const std::filesystem::path& root,
                                                    bool is_zh);

/// A file to be written: the canonical parent folder joined with the final
/// name, which itself is not resolved. Fails with "skills.pathRequired",
/// "skills.relativeWriteOnly", "skills.parentMissing", the OS error text of a
/// missing parent, "skills.pathOutsideWorkspace" or "skills.invalidTargetPath"
/// (a final "..").
Result<std::filesystem::path> resolve_write_target(std::string_view path_text, const std::filesystem::path& root,
                                                   bool is_zh);

/// Whether `target` (from resolve_write_target) may be written: an existing
/// target needs "overwrite": true ("skills.targetExists"), must resolve inside
/// the root ("skills.pathOutsideWorkspace") and must not be a folder
/// ("skills.targetIsDir"). A symbolic link whose target is missing is refused
/// as outside the workspace: writing through it would create a file wherever
/// it points.
Status check_write_target(const std::filesystem::path& target, const json& arguments,
                          const std::filesystem::path& root, bool is_zh);

/// A folder for several output files, created (with missing parents below an
/// existing parent) when it does not exist; its canonical path. Fails with
/// "skills.outputDirRelative", "skills.outputDirParentMissing", the OS error
/// text, "skills.pathOutsideWorkspace" or "skills.outputDirNotDir".
Result<std::filesystem::path> resolve_output_dir(std::string_view dir_text, const std::filesystem::path& root,
                                                 bool is_zh);

}  // namespace skills::builtins
