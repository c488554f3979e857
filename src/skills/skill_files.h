// File-system questions and reads the catalogue asks, answered without
// exceptions: failures are the operating system's display text.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace skills::files {

/// True for a regular file, symbolic links followed; any failure is false.
bool is_regular_file(const std::filesystem::path& path);
/// True for a directory, symbolic links followed; any failure is false.
bool is_directory(const std::filesystem::path& path);
/// True when something exists there, symbolic links followed.
bool exists(const std::filesystem::path& path);

/// The whole file as bytes; fails with the operating system's text.
Result<std::string> read_bytes(const std::filesystem::path& path);
/// The whole file, which must be valid UTF-8 ("stream did not contain valid
/// UTF-8" otherwise).
Result<std::string> read_utf8(const std::filesystem::path& path);

/// The canonical absolute form (every link, "." and ".." resolved); the path
/// must exist. Fails with the operating system's text.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

/// An error_code as display text: "<message> (os error <n>)".
Error os_error(const std::error_code& code);

}  // namespace skills::files
