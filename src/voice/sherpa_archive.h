// Unpacking the recogniser's tar.bz2 archives: permissions, times and
// symbolic links are kept (the recogniser finds its shared libraries through
// them), but nothing may land outside the target folder and the unpacked
// size is bounded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace voice::sherpa::download {

/// Larger than any tier unpacks to; a bound against a hostile archive.
inline constexpr uint64_t kMaxUnpackedBytes = 4ull * 1024 * 1024 * 1024;

/// True when an entry name (or a hard-link target) is absolute or climbs
/// above the folder through "..".
bool escapes_folder(std::string_view name);

/// True when a symbolic link stored at `entry` pointing to `target` would
/// resolve outside the folder.
bool link_escapes_folder(std::string_view entry, std::string_view target);

/// Unpacks every entry of the bzip2-compressed tar `archive` into `folder`
/// (created with its parents), overwriting existing files. Fails with the
/// unpacker's or the system's text, "Archive entry <name> leads outside the
/// target folder", or the size refusal once more than `max_bytes` would be
/// written.
Status extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& folder,
                       uint64_t max_bytes = kMaxUnpackedBytes);

}  // namespace voice::sherpa::download
