// The file-reading built-in: lists folders, reads UTF-8 text files and
// reports a path's status, only inside the session's workspace folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

/// Largest file "read" returns; larger files are refused unread.
inline constexpr uint64_t kMaxReadBytes = 204800;
/// Entries a listing shows; the rest is summed up in one line.
inline constexpr size_t kMaxListEntries = 200;

/// "Directory: <path>" and one line per entry, sorted by raw name bytes, at
/// most kMaxListEntries of them ("- [dir] name", "- [file] name · 12 bytes",
/// "- [other] name" for links and the rest, never followed). Fails with
/// "skills.fs.notDir" for anything but a folder, or the OS error text when
/// the folder or an entry cannot be read.
Result<std::string> list_directory(const WorkspaceEntry& entry, const WorkspaceRoot& root, bool is_zh);

/// "File: <path>\nSize: <n> bytes\n\n" and the file's text. Fails with
/// "skills.fs.notFile" (no regular file), "skills.fs.readTooLarge" above
/// kMaxReadBytes, or "skills.fs.utf8Only" when the bytes are not UTF-8 or
/// cannot be read. Size and type are those of the descriptor read from.
Result<std::string> read_text_file(const WorkspaceEntry& entry, const WorkspaceRoot& root, bool is_zh);

/// Four lines: path, type (file, folder, other), size and whether no write
/// bit is set, from the status of what the path names (a link that stays
/// inside is followed to it; the path shown is the real one).
std::string describe_path(const WorkspaceEntry& entry, bool is_zh);

/// The built-in: reads "action" ("list", "read" or "stat") and "path"
/// (relative, existing, inside the workspace, links leading out refused). The
/// path is resolved before the action is looked at, so a bad path is
/// reported first; an unknown action fails with "skills.fs.readUnsupported".
Result<std::string> run_filesystem_read(const BuiltinCall& call);

}  // namespace skills::builtins
