// The update package on disk: where it lives in the data directory, how it
// is checked against the manifest's SHA-256, and how it is handed to the
// desktop opener.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace update {

inline constexpr std::string_view kChecksumMismatch = "Downloaded update failed SHA256 verification.";

/// `<data dir>/updates`.
std::filesystem::path updates_dir(const std::filesystem::path& data_dir);

/// True when `version`, used as written, makes one plain file name: not
/// empty and free of "/" and NUL. A manifest version that is not would name a
/// file outside the updates folder.
bool is_safe_version_text(std::string_view version);

/// `<data dir>/updates/veltrin-<version>.deb`, the version as written. The
/// caller checks it with is_safe_version_text first.
std::filesystem::path package_path(const std::filesystem::path& data_dir, std::string_view version);

/// The package path followed by ".part": the download in progress.
std::filesystem::path partial_path(const std::filesystem::path& package);

/// True when the path's metadata can be read (links followed).
bool package_exists(const std::filesystem::path& package);

/// 64 lower-case hexadecimal digits of the file's SHA-256. Fails with the
/// system's text when the file cannot be read.
Result<std::string> sha256_hex(const std::filesystem::path& file);

/// Passes when the file's digest equals `expected` trimmed, letters compared
/// without regard to case. Fails with kChecksumMismatch, or with the system's
/// text when the file cannot be read.
Status verify_sha256(const std::filesystem::path& file, std::string_view expected);

/// Starts "xdg-open <package>" without waiting for it; fails only when the
/// opener cannot be started.
Status open_package(const std::filesystem::path& package);

}  // namespace update
