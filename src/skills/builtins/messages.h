// Catalogue messages of the built-ins that name a path or a count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace skills::builtins {

/// The catalogue text of `key` with every "{name}" replaced by the path's
/// display text (invalid UTF-8 as U+FFFD). The workspace root goes under
/// "root", file paths under "path".
std::string path_message(bool is_zh, std::string_view key, std::string_view name, const std::filesystem::path& path);

/// The catalogue text of `key` with every "{name}" replaced by `count` in
/// decimal.
std::string count_message(bool is_zh, std::string_view key, std::string_view name, uint64_t count);

/// The catalogue text of `key` with "{path}" replaced by the path's display
/// text and "{bytes}" by `bytes` in decimal.
std::string path_bytes_message(bool is_zh, std::string_view key, const std::filesystem::path& path, uint64_t bytes);

}  // namespace skills::builtins
