#include "platform/paths.h"

#include "platform/text.h"

namespace paths {

std::string display(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

Result<std::filesystem::path> from_dialog_entry(const std::string& entry) {
  std::filesystem::path path(entry);
  if (path.is_absolute()) return path;
  return fail("The chosen item is not a local path: " + text::to_valid_utf8(entry));
}

}  // namespace paths
