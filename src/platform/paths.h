// Paths: real byte paths for file work, lossy UTF-8 text only for display/JSON.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace paths {

/// Display text of a path: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

/// True when `path` is `folder` or lies below it, whole components compared
/// ("/w/ab" is not inside "/w/a"); a trailing separator on `folder` adds
/// nothing. Nothing is resolved: give both in the same (canonical) form.
bool contains(const std::filesystem::path& folder, const std::filesystem::path& path);

/// An entry a native file dialog answered, as the local path it names. The
/// shell passes local files as absolute byte paths and anything else the
/// user picked (a network location without a local path) as its URI, which
/// fails here with "The chosen item is not a local path: <entry>".
Result<std::filesystem::path> from_dialog_entry(const std::string& entry);

}  // namespace paths
