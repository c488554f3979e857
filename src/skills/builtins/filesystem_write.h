// The file-writing built-in: writes UTF-8 text files and creates folders,
// only inside the session's workspace folder, and checks each write by
// reading the file's status back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"
#include "skills/builtins/workspace.h"

namespace skills::builtins {

/// Largest content "write" accepts, in bytes of UTF-8.
inline constexpr uint64_t kMaxWriteBytes = 204800;

/// "File write verification failed: " and the OS error text of `error_code`.
std::string verify_failed_message(bool is_zh, int error_code);

/// Creates the one folder `target` (its parent exists). An existing folder,
/// also one a link there names inside the workspace, is a success
/// ("skills.fs.dirExists"); a link there that leads out fails with
/// link_out_error, anything else there with "skills.fs.pathExistsNotDir";
/// a failed creation with the OS error text.
Result<std::string> make_directory(const WriteTarget& target, const WorkspaceRoot& root, bool is_zh);

/// Writes `content` to `target`, created (0666 before the umask) or, with
/// `overwrite`, replacing the whole content of the regular file there
/// (open_write_target's rules and texts), then reads the written
/// descriptor's status back. Fails with the OS error text of the write, the
/// verification text, or "skills.fs.verifyNotFile". The caller has checked
/// the size.
Result<std::string> write_text_file(const WriteTarget& target, std::string_view content, bool overwrite,
                                    const WorkspaceRoot& root, bool is_zh);

/// Writes all of `bytes` to `fd`, again after a short write. Fails with the
/// OS error text.
Status write_all(int fd, std::string_view bytes);

/// The built-in: reads "action" ("write" or "mkdir") and "path" (its parent
/// an existing folder inside the workspace). "write" takes "content" when it
/// is a string (else empty; over kMaxWriteBytes fails with
/// "skills.fs.writeTooLarge" before the target is looked at) and needs
/// "overwrite": true to replace a file; a link at the target or on the way
/// to it is followed while it stays inside and refused when it leads out
/// of the workspace. An unknown action fails with
/// "skills.fs.writeUnsupported" after the path was resolved.
Result<std::string> run_filesystem_write(const BuiltinCall& call);

}  // namespace skills::builtins
