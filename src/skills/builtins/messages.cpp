// Catalogue messages of the built-ins that name a path or a count.
#include "skills/builtins/messages.h"

#include "i18n/catalogue.h"
#include "platform/paths.h"

namespace skills::builtins {

std::string path_message(bool is_zh, std::string_view key, std::string_view name, const std::filesystem::path& path) {
  return i18n::format_with_text(is_zh, key, name, paths::display(path));
}

std::string count_message(bool is_zh, std::string_view key, std::string_view name, uint64_t count) {
  return i18n::format_with_text(is_zh, key, name, std::to_string(count));
}

std::string path_bytes_message(bool is_zh, std::string_view key, const std::filesystem::path& path, uint64_t bytes) {
  // The count goes in first: a file name may itself contain "{bytes}".
  std::string text = i18n::format_with_text(is_zh, key, "bytes", std::to_string(bytes));
  return i18n::replace_placeholder(text, "{path}", paths::display(path));
}

}  // namespace skills::builtins
