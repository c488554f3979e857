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

}  // namespace skills::builtins
