// The knowledge folders inside the application data directory.
#pragma once

#include <filesystem>

#include "platform/result.h"

namespace knowledge {

/// Creates "<data_dir>/knowledge/sources" and then "<data_dir>/knowledge/exports"
/// with their missing parents (just "knowledge/..." for an empty data_dir);
/// existing folders are no error. Returns the "knowledge" folder path. The
/// first creation that fails ends it with the operating system's error text,
/// and the second folder is then not attempted.
Result<std::filesystem::path> ensure_knowledge_dirs(const std::filesystem::path& data_dir);

}  // namespace knowledge
