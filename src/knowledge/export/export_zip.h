// Packing an export folder into one ZIP file beside it, and choosing a file
// name that is still free.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace knowledge::exports {

class ZipWriter;

/// `folder`/`name` when nothing exists there; otherwise the first free
/// "<stem>-<n>.<ext>" for n from 2 to 99, and after that the current time in
/// milliseconds in place of n (not tested again).
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view name);

/// Writes every file under `folder` into a new ZIP file at `zip_path`
/// (replacing one that is there), each file streamed in blocks: Deflate, the
/// current time in UTC as every entry's MS-DOS time, mode 0644, entries
/// named by their path relative to `folder` with "/" separators; folders get
/// no entry. Fails with the I/O error's or the archive writer's text; a
/// partial file is left behind.
Status zip_directory(const std::filesystem::path& folder, const std::filesystem::path& zip_path);

/// The recursive walk of zip_directory: every file under `current`, named
/// relative to `root`, in the order the file system lists them.
Status add_directory_to_zip(ZipWriter& writer, const std::filesystem::path& root, const std::filesystem::path& current);

}  // namespace knowledge::exports
