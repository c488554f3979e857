/*
 * Builds the knowledge folder's path and creates that folder only through its two subfolders,
 * since each creation also makes missing parents.
 */
#include "knowledge/dirs.h"

#include "platform/dirs.h"

namespace knowledge {

Result<std::filesystem::path> ensure_knowledge_dirs(const std::filesystem::path& data_dir) {
  std::filesystem::path root = data_dir.empty() ? std::filesystem::path("knowledge") : data_dir / "knowledge";
  TRY(dirs::create_dir_all(root / "sources"));
  TRY(dirs::create_dir_all(root / "exports"));
  return root;
}

}  // namespace knowledge
