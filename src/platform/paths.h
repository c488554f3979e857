// Paths: real byte paths for file work, lossy UTF-8 text only for display/JSON.
#pragma once

#include <filesystem>
#include <string>

namespace paths {

/// Display text of a path: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace paths
