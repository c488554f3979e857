/*
 * Renders, compares and checks paths purely by their text, without asking the file system, so a
 * missing file passes like an existing one.
 */
#include "platform/paths.h"

#include "platform/text.h"

namespace paths {

std::string display(const std::filesystem::path& path) { return text::to_valid_utf8(path.native()); }

bool contains(const std::filesystem::path& folder, const std::filesystem::path& path) {
  auto at = path.begin();
  for (const auto& part : folder) {
    // "/w/a/" iterates as "/", "w", "a", ""; that last empty part would fail to match "b" in
    // "/w/a/b".
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

Result<std::filesystem::path> from_dialog_entry(const std::string& entry) {
  std::filesystem::path path(entry);
  if (path.is_absolute()) return path;
  return fail("The chosen item is not a local path: " + text::to_valid_utf8(entry));
}

}  // namespace paths
