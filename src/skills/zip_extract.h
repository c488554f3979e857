// Unpacking a ZIP held in memory into a folder, refusing entry names that
// would land outside it and bounding how much it may write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace skills::install {

/// True when a stored entry name may not be written: it holds a NUL, starts
/// at the root, or at some point climbs above the extraction folder through
/// "..". "a/../b.txt" is safe; "../x", "a/../../x" and "/etc/x" are not.
bool is_unsafe_entry_name(std::string_view name);

/// Writes every entry of the archive `bytes` under `target`, in archive
/// order: names ending in "/" or "\" (and folder entries) become folders,
/// everything else a regular file with the default mode (a link entry holds
/// its stored target text, so no link is ever created). Checksums are
/// verified while reading. Fails with the reader's text, the Chinese
/// "skills.install.unsafeZipPath" text naming the entry, the operating
/// system's text, or the unpacked-size refusal once more than
/// `max_total_bytes` would be written.
Status extract_zip_entries(std::string_view bytes, const std::filesystem::path& target, uint64_t max_total_bytes,
                           bool is_zh);

}  // namespace skills::install
