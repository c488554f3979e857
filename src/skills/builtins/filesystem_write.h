// The file-writing built-in: writes UTF-8 text files and creates folders,
// only inside the session's workspace folder, and checks each write by
// reading the file's status back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "skills/builtins/dispatch.h"

namespace skills::builtins {

/// Largest content "write" accepts, in bytes of UTF-8.
inline constexpr uint64_t kMaxWriteBytes = 204800;

/// "File write verification failed: " and the OS error text of `error_code`.
std::string verify_failed_message(bool is_zh, int error_code);

/// Creates the one folder `target` (its parent exists). An existing folder
/// is a success ("skills.fs.dirExists"); anything else there fails with
/// "skills.fs.pathExistsNotDir"; a failed creation with the OS error text.
Result<std::string> make_directory(const std::filesystem::path& target, bool is_zh);

/// Writes `content` to `target` (created with 0666 before the umask, or
/// replaced whole), then reads its status back. Fails with the OS error text
/// of the write, the verification text, or "skills.fs.verifyNotFile". The
/// caller has checked size and target.
Result<std::string> write_text_file(const std::filesystem::path& target, std::string_view content, bool is_zh);

/// The built-in: reads "action" ("write" or "mkdir") and "path" (its parent
/// an existing folder inside the workspace). "write" takes "content" when it
/// is a string (else empty; over kMaxWriteBytes fails with
/// "skills.fs.writeTooLarge" before the target is looked at) and needs
/// "overwrite": true to replace a file. An unknown action fails with
/// "skills.fs.writeUnsupported" after the path was resolved.
Result<std::string> run_filesystem_write(const BuiltinCall& call);

}  // namespace skills::builtins
