// Lookup and decompression of the embedded Node.js pieces.
#include "app/embedded_files.h"

namespace embedded_files {

namespace {

// Compares exact names after taking one leading slash off the table's path only: "/a.js" is found
// as "a.js", not as "/a.js". The result points at the table's own entry, null when no path
// matches.
const assets::Asset* find(std::string_view name) {
  for (const assets::Asset& file : table()) {
    std::string_view path = file.path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    if (path == name) return &file;
  }
  return nullptr;
}

}  // namespace

bool contains(std::string_view name) { return find(name) != nullptr; }

Result<std::string> read(std::string_view name) {
  const assets::Asset* file = find(name);
  if (file == nullptr) return fail("no embedded file named " + std::string(name));
  return assets::decompress(file->compressed);
}

}  // namespace embedded_files
