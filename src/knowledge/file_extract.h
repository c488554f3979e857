// The one routine that turns a file into plain text: document import,
// message attachments and channel attachments all use it.
#pragma once

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace file_extract {

/// The file's plain text, or an error text in the interface language.
Result<std::string> extract_file_text(const std::filesystem::path& path, bool is_zh);

}  // namespace file_extract
