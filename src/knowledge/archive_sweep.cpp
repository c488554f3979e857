// Sweep of archive copies without rows.
#include "knowledge/archive_sweep.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <unordered_set>

#include "app/app_state.h"
#include "knowledge/archive.h"
#include "logs/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace knowledge {

namespace {

namespace fs = std::filesystem;

/// The folder names of every stored document. A document is matched by its
/// own folder alone, not by its base's, so a copy is never taken from a
/// document whose base was changed after its import.
Result<std::unordered_set<std::string>> document_folders(AppState& state) {
  auto db = TRY(state.db.lock());
  auto ids = TRY(db->query_all("SELECT id FROM knowledge_documents",
                               [](const sqlite::Statement& row) { return row.column_text(0); }));
  std::unordered_set<std::string> folders;
  for (const auto& id : ids) folders.insert(import_doc::slug(id));
  return folders;
}

bool is_settled_folder(const fs::directory_entry& entry, fs::file_time_type cutoff) {
  std::error_code error;
  if (entry.is_symlink(error) || !entry.is_directory(error)) return false;
  auto changed = fs::last_write_time(entry.path(), error);
  return !error && changed < cutoff;
}

bool remove_logged(const fs::path& path) {
  std::error_code error;
  fs::remove_all(path, error);
  if (!error) return true;
  logs::warn("knowledge",
             "failed to remove orphan archive copy " + paths::display(path) + ": " + oserr::text(error.value()));
  return false;
}

}  // namespace

Result<size_t> sweep_orphan_archive_copies(AppState& state, fs::file_time_type cutoff) {
  const fs::path sources = state.data_dir_path / "knowledge" / "sources";
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(sources, error))) return size_t{0};
  const auto known = TRY(document_folders(state));
  size_t removed = 0;
  for (const auto& base : fs::directory_iterator(sources, error)) {
    if (!is_settled_folder(base, cutoff)) continue;
    bool empty = true;
    size_t removed_here = 0;
    std::error_code inner;
    for (const auto& document : fs::directory_iterator(base.path(), inner)) {
      const std::string name = document.path().filename().native();
      if (known.count(name) == 0 && is_settled_folder(document, cutoff) && remove_logged(document.path())) {
        ++removed_here;
        continue;
      }
      empty = false;
    }
    removed += removed_here;
    // rmdir refuses a folder an import has just put something in.
    if (empty && !inner && removed_here > 0) (void)::rmdir(base.path().c_str());
  }
  return removed;
}

}  // namespace knowledge
